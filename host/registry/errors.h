// Errors of the host itself: a missing database, a plug-in that does not load, a bad command line.
// They belong to the runtime's exception family like every error of the system, but keep their
// message in UTF-8 exactly (file names may hold characters that the code page lacks).
#pragma once

#include <exception>
#include <string>

#include "platform/exceptions.h"

namespace host {

// An error the host reports to the user; what() is the UTF-8 message as given.
class HostError : public platform::Exception {
 public:
  explicit HostError(std::string utf8_message);
  ~HostError() override;
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  std::string utf8_;
};

// A command line that docreg does not understand (exit status 2).
class UsageError : public HostError {
 public:
  using HostError::HostError;
  ~UsageError() override;
};

// The message of any error, in UTF-8: the runtime's exceptions (HostError among them) give it so;
// any other (the standard library's: a std::system_error, a std::filesystem::filesystem_error)
// gives the system's text, in the locale's character set, and is converted.
std::string MessageOf(const std::exception& error);

}  // namespace host
