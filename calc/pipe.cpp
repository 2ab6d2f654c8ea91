#include "calc/pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <com/sun/star/io/IOException.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include "calc/values.h"
#include "platform/exceptions.h"
#include "platform/locale_text.h"

namespace calc {
namespace {

[[noreturn]] void Refuse(const std::string& why) {
  throw platform::EOleSysError(platform::Utf8ToAnsi(why));
}

// "user mallory (uid 1001)", or the number alone for a user without a name.
std::string UserName(uid_t uid) {
  std::string name = "uid " + std::to_string(uid);
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    name = "user " + std::string(found->pw_name) + " (" + name + ")";
  return name;
}

[[noreturn]] void RefuseForeign(const std::string& what, uid_t owner) {
  Refuse(what + " belongs to " + UserName(owner) +
         ", not to you; docreg does not connect to another user's LibreOffice. Remove it, or "
         "export with --headless, which uses a pipe of its own");
}

// A folder that only its owner can change the entries of: the user's or the system's, and not
// writable by others unless sticky (as /tmp is: there only a file's owner may remove or rename
// it).
void CheckFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    Refuse("cannot look at " + folder + ": " + platform::SystemErrorText(errno));
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    RefuseForeign("the folder " + folder + " of LibreOffice's pipe", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    Refuse("the folder " + folder +
           " of LibreOffice's pipe may be changed by other users; docreg does not connect there");
}

// True when `socket` is a socket of this user's; false when nothing is there.
bool OwnSocketAt(const std::string& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    Refuse("cannot look at LibreOffice's pipe " + socket + ": " + platform::SystemErrorText(errno));
  }
  if (st.st_uid != ::getuid()) RefuseForeign("LibreOffice's pipe " + socket, st.st_uid);
  if (!S_ISSOCK(st.st_mode)) Refuse(socket + " is not LibreOffice's pipe (not a socket)");
  return true;
}

// Connects without waiting: a listener whose queue is full takes no connection now.
int ConnectNow(const std::string& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() >= sizeof address.sun_path) Refuse("the pipe's name is too long: " + socket);
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Refuse("socket: " + platform::SystemErrorText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string PipeFolder() {
  if (::access("/tmp", W_OK) == 0) return "/tmp";
  return "/var/tmp";
}

std::string PipeSocket(const std::string& name) {
  return PipeFolder() + "/OSL_PIPE_" + std::to_string(::getuid()) + "_" + name;
}

PipeConnection::PipeConnection(int fd, std::string description, pid_t peer)
    : fd_(fd), description_(std::move(description)), peer_(peer) {}

PipeConnection::~PipeConnection() { ::close(fd_); }

void PipeConnection::Cut() { ::shutdown(fd_, SHUT_RDWR); }

sal_Int32 PipeConnection::read(css::uno::Sequence<sal_Int8>& bytes, sal_Int32 count) {
  if (count < 0) throw css::io::IOException("a negative count to read", {});
  bytes.realloc(count);
  sal_Int32 done = 0;
  while (done < count) {
    const ssize_t n =
        ::recv(fd_, bytes.getArray() + done, static_cast<std::size_t>(count - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw css::io::IOException(FromUtf8(platform::SystemErrorText(errno)), {});
    if (n == 0) break;  // the office closed its end, or the connection was cut
    done += static_cast<sal_Int32>(n);
  }
  bytes.realloc(done);
  return done;
}

void PipeConnection::write(const css::uno::Sequence<sal_Int8>& bytes) {
  const sal_Int8* data = bytes.getConstArray();
  std::size_t left = static_cast<std::size_t>(bytes.getLength());
  while (left > 0) {
    const ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw css::io::IOException(FromUtf8(platform::SystemErrorText(errno)), {});
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void PipeConnection::flush() {}

// The descriptor stays open until the last reference goes, so that a read or write on another
// thread never meets a number that the system has given to another file meanwhile.
void PipeConnection::close() { Cut(); }

rtl::OUString PipeConnection::getDescription() { return FromUtf8(description_); }

rtl::Reference<PipeConnection> ConnectToPipe(const std::string& socket) {
  const std::size_t slash = socket.rfind('/');
  CheckFolder(slash == 0 ? "/" : socket.substr(0, slash));
  if (!OwnSocketAt(socket)) return {};
  const int fd = ConnectNow(socket);
  if (fd < 0) return {};
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    const int error = errno;
    ::close(fd);
    Refuse("cannot tell who listens on LibreOffice's pipe " + socket + ": " +
           platform::SystemErrorText(error));
  }
  if (peer.uid != ::getuid()) {
    ::close(fd);
    RefuseForeign("the process listening on LibreOffice's pipe " + socket, peer.uid);
  }
  return new PipeConnection(fd, "pipe:" + socket, peer.pid);
}

void RefuseForeignPipes() {
  const std::string folder = PipeFolder();
  const std::string prefix = "OSL_PIPE_" + std::to_string(::getuid()) + "_";
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::getuid())
      RefuseForeign("LibreOffice's pipe " + path, st.st_uid);
  }
}

}  // namespace calc
