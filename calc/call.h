// One call of the surface into the office: the user's closes that wait are delivered first, and
// what the office throws becomes the surface's automation error, with the office's own message.
#pragma once

#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/uno/Exception.hpp>

#include <string>

#include "calc/values.h"
#include "platform/exceptions.h"

namespace calc {

// Before each call: delivers the user's closes that wait (application.cpp).
void BeginCall();
// The office has gone: the connection is forgotten and the application leaves the table of
// running objects (application.cpp).
void OfficeGone();

template <typename F>
auto Forward(F&& call) -> decltype(call()) {
  BeginCall();
  try {
    return call();
  } catch (const css::lang::DisposedException& e) {
    // A closed workbook's objects are disposed too; only the bridge's end is the office's.
    if (e.Message.indexOf("URP bridge") < 0)
      throw platform::EOleException("The workbook is closed"_cp);
    OfficeGone();
    throw platform::EOleException(
        platform::Utf8ToAnsi("LibreOffice is no longer running: " + Utf8(e.Message)));
  } catch (const css::uno::Exception& e) {
    const std::string message = Utf8(e.Message);
    throw platform::EOleException(
        platform::Utf8ToAnsi(message.empty() ? "LibreOffice refused the call" : message));
  }
}

}  // namespace calc
