// Errors of the host itself: a missing database, a plug-in that does not load, a bad command line.
// They belong to the runtime's exception family like every error of the system, but keep their
// message in UTF-8 exactly (file names may hold characters that the code page lacks).
#pragma once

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

}  // namespace host
