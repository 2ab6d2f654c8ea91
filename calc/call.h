// One call of the surface into the office: bounded in time (Office::Call), refused at once once
// the office is lost, the user's closes that wait delivered first, and what the office throws
// made the surface's automation error, with the office's own message.
#pragma once

#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/uno/Exception.hpp>

#include <string>

#include "calc/office.h"
#include "calc/values.h"
#include "platform/exceptions.h"

namespace calc {

// Before each call: delivers the user's closes that wait (application.cpp).
void BeginCall();

// Raises the reason why the office is lost, when it is.
inline void RefuseWhenLost() {
  if (const std::string& lost = Office::Get().Lost(); !lost.empty())
    throw platform::EOleException(platform::Utf8ToAnsi(lost));
}

template <typename F>
auto Forward(F&& call) -> decltype(call()) {
  const Office::Call bounded;
  RefuseWhenLost();
  BeginCall();
  try {
    return call();
  } catch (const css::lang::DisposedException& e) {
    // A closed workbook's objects are disposed too; only the bridge's end is the office's.
    if (e.Message.indexOf("URP bridge") < 0)
      throw platform::EOleException("The workbook is closed"_cp);
    Office::Get().BridgeEnded();
    RefuseWhenLost();
    throw;
  } catch (const css::uno::Exception& e) {
    const std::string message = Utf8(e.Message);
    throw platform::EOleException(
        platform::Utf8ToAnsi(message.empty() ? "LibreOffice refused the call" : message));
  }
}

}  // namespace calc
