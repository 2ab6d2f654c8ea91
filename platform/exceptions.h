// The runtime's exceptions. Every error of the system is one of these: they carry a Windows-1251
// message and travel unchanged between host and plug-in, which share this library and so share
// the exception types.
#pragma once

#include <exception>
#include <string>

#include "platform/strings.h"

namespace platform {

// Base of all errors: a message in the code page, and the same message in UTF-8 as what().
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString message);
  ~Exception() override;

  const AnsiString& Message() const noexcept { return message_; }
  const char* what() const noexcept override;

 private:
  AnsiString message_;
  std::string utf8_;
};

// An error of a dataset or its fields ("Field '%s' not found", a value that is no date).
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  ~EDatabaseError() override;
};

// A value that cannot be converted (a text that is no date, an impossible date).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  ~EConvertError() override;
};

// A failed call into an automation server: the server's own description of the failure.
class EOleException : public Exception {
 public:
  using Exception::Exception;
  ~EOleException() override;
};

// A failure of the object system itself: no server for a class, no interface of the asked kind.
class EOleSysError : public Exception {
 public:
  using Exception::Exception;
  ~EOleSysError() override;
};

// An operation that is not possible in the object's present state.
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
  ~EInvalidOperation() override;
};

// The error of FieldByName for a name that names no field: "Field '<name>' not found".
[[noreturn]] void RaiseFieldNotFound(AnsiStringView name);

// The error of a field's AsDateTime for a value that is no date: "'<text>' is not a valid date
// and time (field <name>)".
EDatabaseError InvalidDateTimeError(AnsiStringView text, AnsiStringView field);

}  // namespace platform
