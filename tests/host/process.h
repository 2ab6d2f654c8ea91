// Running docreg as a user runs it: with pipes for its output (no terminal), or on a
// pseudo-terminal that the test types into.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host_testing {

// The build folder and the docreg binary in it.
std::string BuildDir();
std::string Docreg();

struct Finished {
  // The exit status, or minus the signal that ended the process.
  int status = -1;
  std::string out;
  std::string err;
};

// Changes to the environment of a child: a value sets a variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `args` (args[0] is the program) with standard input from `input` and waits for it.
Finished RunProcess(const std::vector<std::string>& args, const std::string& input = "",
                    const EnvChanges& env = {});

// A second local user, for the tests of what one user's files do to another's export: made where
// the tests run as root ("docreg-test", without a home or a shell, as a system user); none
// otherwise, `why` saying so.
struct LocalUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<LocalUser> SecondUser(std::string& why);

// `args` run as `user` (through setpriv, its groups cleared), for RunProcess and Background.
std::vector<std::string> As(const LocalUser& user, std::vector<std::string> args);

// The documents' rows in a register workbook, read by an independent reader (openpyxl): the rows
// below the captions whose first cell is a sequence number; -1 when it cannot be read.
int DocumentRows(const std::string& path);

// A program running in the background with no terminal, its output gathered in files, for a test
// that sends it signals while it runs.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args, const EnvChanges& env = {});
  // Kills a program still running.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Signal(int signo);
  // The program's process id; -1 once it has ended.
  pid_t pid() const { return pid_; }
  // Standard error so far.
  std::string Err() const;
  // Waits for the end (at most a minute): the status as Finished has it, -1000 when it does
  // not end.
  Finished Wait();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// A program running on a pseudo-terminal: standard input, output and error are the terminal.
class Terminal {
 public:
  // `columns`: the terminal's width.
  explicit Terminal(const std::vector<std::string>& args, const EnvChanges& env = {},
                    int columns = 160);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the output so far holds `text` (true) or `timeout` passes (false).
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Types `text`, as a user does ("\x03" is Ctrl-C).
  void Type(const std::string& text);
  // Reads the rest of the output and waits for the end: the status as Finished has it (-1000 when
  // the program does not end).
  int Wait();
  // Everything the program wrote so far.
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  int master_ = -1;
  bool closed_ = false;
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace host_testing
