// The service's HTTP server, on libmicrohttpd: it parses the requests, bounds them (the header
// and buffer memory of a connection, the number of connections, the time a slow client may take),
// speaks TLS through GnuTLS, and hands each whole request to one handler on a small pool of
// threads. Nothing here knows the service's routes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/serve/serve_options.h"

struct MHD_Daemon;

namespace host::serve {

struct Request {
  std::string method;
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string body;
  std::string peer;  // the client's address
  bool tls = false;
  // HTTP Basic authentication's name and password, when the request gives them.
  std::optional<std::pair<std::string, std::string>> basic;

  // The first header (or cookie) of that name, if any; header names match in any case.
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file in place of the body: the server sends `file_size` bytes of it and closes it.
  int file_fd = -1;
  off_t file_size = 0;
};

using Handler = std::function<Response(const Request&)>;

struct HttpLimits {
  std::size_t body = std::size_t{16} * 1024;  // a larger body is answered 413
  // The headers and buffers of a connection: more is answered 431.
  std::size_t connection_memory = std::size_t{32} * 1024;
  unsigned connections = 512;
  unsigned timeout_seconds = 30;  // a connection idle this long is closed
  unsigned threads = 4;           // sign-ins check bcrypt hashes, which take a while
};

struct TlsFiles {
  std::string certificate_pem, key_pem;  // the files' contents
};

class HttpServer {
 public:
  // Listens on `address` and serves until it goes. Raises HostError when it cannot (an address
  // in use, a certificate that does not match its key).
  HttpServer(const ListenAddress& address, const std::optional<TlsFiles>& tls, Handler handler,
             const HttpLimits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on (the one chosen when --listen gave 0).
  int Port() const { return port_; }

  // Called by the server's threads; public for its C callbacks.
  struct Connection;
  Response Handle(const Request& request) const { return handler_(request); }
  const HttpLimits& limits() const { return limits_; }
  bool tls() const { return tls_; }

 private:
  Handler handler_;
  HttpLimits limits_;
  bool tls_ = false;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace host::serve
