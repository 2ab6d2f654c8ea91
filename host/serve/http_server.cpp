/*
 * Runs the libmicrohttpd daemon and turns its C callbacks into at most one call of the handler per
 * request. The constructor starts the daemon with `this` as the callbacks' argument. OnRequest is
 * then called several times for a request: first with the headers, then with pieces of the body,
 * last with no data left, when it builds the Request, calls Handle and queues the answer through
 * Send. Between those calls the state hangs on con_cls, and OnCompleted frees it. Handlers run on
 * the daemon's pool threads, so they must bear concurrent calls.
 */
#include "host/serve/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"

namespace host::serve {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name sent twice gives two pairs, and a null value becomes an empty text. Returning MHD_YES
// keeps the library's iteration going.
MHD_Result AddValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  values->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char host[NI_MAXHOST] = "";
  const sockaddr* addr = info->client_addr;
  // getnameinfo wants the length that belongs to the address family.
  const socklen_t size = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::getnameinfo(addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

void LogToStandardError(void*, const char* format, va_list args) {
  std::fputs("docreg: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fflush(stderr);
}

// The buffer is copied because `r` may be gone before the library has sent it. A descriptor passes
// to the MHD response, which closes it when it is destroyed.
MHD_Result Send(MHD_Connection* connection, const Response& r) {
  MHD_Response* response =
      r.file_fd >= 0 ? MHD_create_response_from_fd(static_cast<uint64_t>(r.file_size), r.file_fd)
                     : MHD_create_response_from_buffer(
                           r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : r.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  // Drops only this function's reference; a queued response stays alive until it is sent.
  MHD_destroy_response(response);
  return result;
}

Response TextResponse(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = text + "\n";
  return r;
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return std::nullopt;
}

// Unlike header names, cookie names must match in case too.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [n, v] : cookies)
    if (n == name) return v;
  return std::nullopt;
}

// A request's state between the server's calls: its body so far.
struct HttpServer::Connection {
  std::string body;
  bool too_large = false;
};

namespace {

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload_data, size_t* upload_data_size,
                     void** con_cls) {
  auto* server = static_cast<HttpServer*>(cls);
  auto* state = static_cast<HttpServer::Connection*>(*con_cls);
  if (!state) {
    // The headers are in: a body that says it is too large is refused before it comes.
    state = new HttpServer::Connection;
    *con_cls = state;
    // A body without a Content-Length, such as a chunked one, passes here and is caught by the
    // count of bytes below.
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > server->limits().body) {
      state->too_large = true;
      return Send(connection, TextResponse(413, Tr("the request's body is too large")));
    }
    // Queues nothing yet: the library calls again with the body, or with size 0 when there is
    // none.
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // With the default limit of 16384, 16000 bytes held and a piece of 1000 make 17000, which is
    // refused; exactly 16384 still passes. Setting the size to 0 reports the piece as consumed
    // even when it is dropped, so the rest of the body can drain before the 413 is sent.
    if (state->body.size() + *upload_data_size > server->limits().body)
      state->too_large = true;
    else
      state->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (state->too_large)
    return Send(connection, TextResponse(413, Tr("the request's body is too large")));
  Request request;
  request.method = method ? method : "";
  request.path = url ? url : "";
  request.body = std::move(state->body);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, AddValue, &request.headers);
  for (auto& [name, value] : request.headers) name = Lower(std::move(name));
  MHD_get_connection_values(connection, MHD_COOKIE_KIND, AddValue, &request.cookies);
  request.peer = PeerOf(connection);
  char* password = nullptr;
  if (char* user = MHD_basic_auth_get_username_password(connection, &password)) {
    request.basic.emplace(user, password ? password : "");
    MHD_free(user);
  }
  // The library's copy of the password is the caller's to free, and is overwritten first so that
  // it does not linger on the heap.
  if (password) {
    ::explicit_bzero(password, std::strlen(password));
    MHD_free(password);
  }
  request.tls = server->tls();
  Response response;
  try {
    response = server->Handle(request);
  } catch (const std::exception& e) {
    // The details go to the log alone; the client gets a general text. An exception must not
    // escape into the C library that called.
    std::fprintf(stderr, "docreg: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                 ToLocale(MessageOf(e)).c_str());
    response = TextResponse(500, Tr("the service failed on this request"));
  }
  return Send(connection, response);
}

// Runs for aborted requests too. When no state was made the pointer is null, and delete does
// nothing.
void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<HttpServer::Connection*>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

HttpServer::HttpServer(const ListenAddress& address, const std::optional<TlsFiles>& tls,
                       Handler handler, const HttpLimits& limits)
    : handler_(std::move(handler)), limits_(limits), tls_(tls.has_value()) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int e = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); e != 0)
    throw HostError(
        Fill(Tr("cannot listen on {}: {}"), {address.host, FromLocale(gai_strerror(e))}));
  // Copied so that the resolver's list can be freed at once; only the first address found is used.
  sockaddr_storage where{};
  std::memcpy(&where, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (where.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  // The logger first: messages about the options that follow go to it too.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogToStandardError), nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, &where},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connection_memory),
       nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.connections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.timeout_seconds), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits.threads), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), nullptr},
  };
  if (tls) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->certificate_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key_pem.c_str())});
    // Removes every protocol version from GnuTLS's defaults, then adds back TLS 1.3 and 1.2.
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                       const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // Requests can arrive before this call returns, so handler_, limits_ and tls_ are set in the
  // initializer list. The port argument 0 is ignored, since MHD_OPTION_SOCK_ADDR gives address and
  // port.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY,
                             options.data(), MHD_OPTION_END);
  if (!daemon_)
    throw HostError(Fill(Tr("cannot listen on {}:{} (the address is in use or not this machine's, "
                            "or the certificate does not fit its key)"),
                         {address.host, port}));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : address.port;
}

HttpServer::~HttpServer() {
  // Stops the pool's threads before handler_ and the other members they use are destroyed.
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace host::serve
