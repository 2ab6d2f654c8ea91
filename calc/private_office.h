// A private office (--headless): LibreOffice with a throw-away profile in a folder of docreg's
// own, listening on a pipe whose socket lies in another folder of docreg's own, made for it with
// a name nobody can guess, so that no other user can take the pipe's name first or reach the
// office.
//
// The office runs under a keeper: a process forked from docreg, in a session of its own, that
// ends the office and removes both folders once docreg ends, in whatever way it ends (its exit, a
// second Ctrl-C, SIGKILL), so that nothing of the office outlives docreg. The keeper also starts
// the office again when it asks to (as it does after making a new profile).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace calc {

class PrivateOffice {
 public:
  // Makes the folders and starts the office in them. Raises EOleSysError saying why it cannot.
  PrivateOffice();
  // Ends the office and waits, a few seconds at most, until its folders are removed.
  ~PrivateOffice();
  PrivateOffice(const PrivateOffice&) = delete;
  PrivateOffice& operator=(const PrivateOffice&) = delete;

  // The pipe's name, as the office's --accept gives it, and its socket.
  const std::string& pipe() const { return pipe_; }
  const std::string& socket() const { return socket_; }

  // Tells the keeper the sockets that the office `office` (its process) listens on outside the
  // folders, so that it removes them too: LibreOffice keeps one of its own in the pipe folder,
  // which a killed office leaves behind.
  void TellSockets(pid_t office);

  // The office's exit status (128 + the signal's number when a signal ended it) once it has ended
  // by itself; nothing while it runs.
  std::optional<int> Ended();

 private:
  std::string folder_;       // the profile and the office's temporary files
  std::string pipe_folder_;  // the pipe's socket
  std::string pipe_;
  std::string socket_;
  pid_t keeper_ = 0;
  int control_ = -1;  // its closing (docreg's end, in any way) tells the keeper to end
  int status_ = -1;   // the keeper writes the office's status here when it ends by itself
  std::optional<int> ended_;
};

}  // namespace calc
