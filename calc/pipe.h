// The office's pipes, and docreg's own connection over one.
//
// LibreOffice listens on a pipe NAME at the socket OSL_PIPE_<uid>_NAME in /tmp (in /var/tmp when
// /tmp cannot be written), whatever TMPDIR or XDG_RUNTIME_DIR say; a NAME with a slash puts the
// socket in a folder below that. Any local user can make a socket under any such name, so docreg
// connects to a pipe itself rather than through the UNO runtime, and knows whose socket it
// reaches before a byte goes out: the socket must be the user's own, in a folder that nobody else
// can change, and the process listening on it must run as the user (SO_PEERCRED).
#pragma once

#include <sys/types.h>
#include <com/sun/star/connection/XConnection.hpp>
#include <cppuhelper/implbase1.hxx>
#include <rtl/ref.hxx>

#include <string>

namespace calc {

// The folder where the office puts its pipes' sockets.
std::string PipeFolder();

// The socket of the office's pipe `name`.
std::string PipeSocket(const std::string& name);

// A connection to the office over a pipe's socket, docreg's descriptor: Cut, from any thread,
// ends every read and write on it at once, so that a call waiting for an office that does not
// answer ends with the bridge's error.
class PipeConnection final : public cppu::WeakImplHelper1<css::connection::XConnection> {
 public:
  PipeConnection(int fd, std::string description, pid_t peer);
  ~PipeConnection() override;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // The process listening on the pipe, as the system told at the connection.
  pid_t peer() const { return peer_; }
  void Cut();

  sal_Int32 SAL_CALL read(css::uno::Sequence<sal_Int8>& bytes, sal_Int32 count) override;
  void SAL_CALL write(const css::uno::Sequence<sal_Int8>& bytes) override;
  void SAL_CALL flush() override;
  void SAL_CALL close() override;
  rtl::OUString SAL_CALL getDescription() override;

 private:
  const int fd_;
  const std::string description_;
  const pid_t peer_;
};

// Connects to the pipe socket `socket`. Null when no office answers there: no socket, one left by
// an office that ended, or one whose listener takes no connection now. Raises EOleSysError, with
// nothing sent, when the socket or its folder belongs to another user, or the listener runs as
// one.
rtl::Reference<PipeConnection> ConnectToPipe(const std::string& socket);

// Raises EOleSysError when another user owns a socket under one of this user's pipe names in the
// pipe folder (OSL_PIPE_<uid>_…): an office started now would talk to it.
void RefuseForeignPipes();

}  // namespace calc
