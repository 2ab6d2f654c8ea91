/*
 * Answers the requests for the page and the API. Handle picks the language, lets Route choose the
 * answer and then adds the common headers to whatever comes back. The page's files and the
 * session's own path need no sign-in; the exports are reached only through Authenticate, which
 * makes a Clerk from Basic credentials or from the session cookie, and that clerk's name goes with
 * each call to the export queue. A SignIn checks the passwords and also decides whether they are
 * kept for connecting to the database. The sessions, the throttle and the remembered Basic
 * sign-ins are state that requests share.
 */
#include "host/serve/service.h"

#include <gnutls/crypto.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/serve/clerk_login.h"
#include "host/serve/export_request.h"
#include "host/serve/page_assets.h"
#include "host/serve/password_file.h"
#include "host/serve/secrets.h"

namespace host::serve {
namespace {

constexpr const char* kSessionCookie = "docreg_session";
constexpr const char* kSignInCookie = "docreg_signin";  // the sign-in form's token
// Counted in bytes, not letters: 32 Cyrillic letters in UTF-8 fill it.
constexpr std::size_t kMaxUserBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kIdBytes = 32;
// Counted from the last full check and not extended by use, so a changed password can go unnoticed
// for Basic requests at most this long.
constexpr auto kBasicRemembered = std::chrono::minutes(5);
constexpr std::size_t kMaxRemembered = 10000;

using json = nlohmann::json;

// The headers of every answer: nothing from another host, no framing, no guessing of types, no
// referrer, and nothing kept in caches.
void Secure(Response& r, bool tls) {
  // Scripts and styles load only from the service's own paths; one written inline into the page
  // would not run. The headers here are appended, not replaced, so a handler that set one of them
  // would send it twice.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                         "base-uri 'none'");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  r.headers.emplace_back("Cache-Control", "no-store");
  // Sent only over TLS, since browsers ignore it on plain HTTP. The age is 365 days in seconds.
  if (tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
}

Response Json(int status, const json& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // Texts that are not UTF-8 (a child's message in another set) come out with U+FFFD.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

// The message should already be translated: callers use Tr while Handle holds the request's
// locale.
Response Error(int status, const std::string& message) {
  return Json(status, {{"error", message}});
}

// HttpOnly hides the value from the page's scripts, which is why the tokens they need also travel
// in the JSON bodies. Without Max-Age the cookie lasts for the browser's session. A removal must
// repeat the same name and path, or the browser keeps the old cookie.
std::string Cookie(const std::string& name, const std::string& value, bool tls,
                   bool remove = false) {
  std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (tls) c += "; Secure";
  if (remove) c += "; Max-Age=0";
  return c;
}

// A text for the log: control characters, which could forge lines, as "?".
std::string Logged(std::string text) {
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

void Log(const std::string& line) {
  // In the locale's character set, as every message docreg writes.
  std::fprintf(stderr, "docreg: %s\n", ToLocale(line).c_str());
  std::fflush(stderr);
}

// A colon is refused because it parts the name from the password in Basic credentials and in
// htpasswd lines. The cast matters where char is signed: bytes of UTF-8 letters would be negative
// and count as control characters.
bool ValidUser(const std::string& user) {
  if (user.empty() || user.size() > kMaxUserBytes) return false;
  return std::none_of(user.begin(), user.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == ':' || c == 0x7f;
  });
}

// A token as RandomToken makes them: `size` lowercase hex digits.
bool IsToken(const std::string& text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
bool ValidId(const std::string& id) { return IsToken(id, kIdBytes); }

json StatusJson(const ExportStatus& s) {
  json j = {{"id", s.id},         {"state", StateName(s.state)}, {"done", s.done},
            {"total", s.total},   {"message", s.message},        {"title", s.title},
            {"format", s.format}, {"created", s.created},        {"workbook", s.workbook}};
  // "place" is there only while the export waits, and "name" only once there is a workbook, so a
  // reader must allow for their absence.
  if (s.state == ExportState::kQueued) j["place"] = s.place;
  if (s.workbook) j["name"] = s.download_name;
  return j;
}

// Checks against a password file and so never answers kUnreachable. As AsClerk is false, no
// password is kept in a session and the exports connect with the service's own registry setting.
class FileSignIn final : public SignIn {
 public:
  explicit FileSignIn(const std::string& path) : file_(path) {
    if (const std::string skipped = file_.Skipped(); !skipped.empty())
      Log(Fill(Tr("{}: lines not taken: {}"), {path, skipped}));
  }
  Result Check(const std::string& user, const std::string& password) override {
    return file_.Check(user, password) ? Result::kSignedIn : Result::kRefused;
  }
  bool AsClerk() const override { return false; }

 private:
  PasswordFile file_;
};

// Checks by signing in to the PostgreSQL server. AsClerk is true, so Service keeps the password
// for as long as the session, since each export connects as its clerk.
class ServerSignIn final : public SignIn {
 public:
  explicit ServerSignIn(std::string db) : db_(std::move(db)) {}
  Result Check(const std::string& user, const std::string& password) override {
    std::string why;
    switch (CheckClerkLogin(db_, user, password, why)) {
      case LoginResult::kSignedIn: return Result::kSignedIn;
      case LoginResult::kRefused: return Result::kRefused;
      case LoginResult::kUnreachable:
        // The cause goes to the log only; the client gets a general 503.
        Log(Fill(Tr("cannot reach the registry to sign {} in: {}"), {Logged(user), why}));
        return Result::kUnreachable;
    }
    // Reached only by a value outside the enum, and then counted as a refusal.
    return Result::kRefused;
  }
  bool AsClerk() const override { return true; }

 private:
  std::string db_;
};

// Sets the calling thread's locale for its messages while it exists.
class MessagesIn {
 public:
  // uselocale acts on the calling thread alone, so requests answered at the same time in two
  // languages do not disturb each other. With a null locale nothing is changed and previous_ stays
  // null, which tells the destructor to leave the thread as it is.
  explicit MessagesIn(locale_t locale) : previous_(locale ? ::uselocale(locale) : nullptr) {}
  ~MessagesIn() {
    if (previous_) ::uselocale(previous_);
  }
  // A copy would restore the previous locale a second time, perhaps in the middle of another's
  // use.
  MessagesIn(const MessagesIn&) = delete;
  MessagesIn& operator=(const MessagesIn&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

SignIn::~SignIn() = default;
std::unique_ptr<SignIn> PasswordFileSignIn(const std::string& path) {
  return std::make_unique<FileSignIn>(path);
}
std::unique_ptr<SignIn> DatabaseSignIn(const std::string& db) {
  return std::make_unique<ServerSignIn>(db);
}

std::string LanguageOf(const std::string& accept_language) {
  // The first of "bg" and "en" by weight, then by order; a tag counts by its primary language.
  double best_weight = -1;
  // The answer when the header is missing or names neither language.
  std::string best = "bg";
  std::size_t begin = 0;
  // The last item sets begin to one past the size, which ends the loop; an empty header gives one
  // empty item, which matches nothing.
  while (begin <= accept_language.size()) {
    std::size_t end = accept_language.find(',', begin);
    if (end == std::string::npos) end = accept_language.size();
    std::string item = accept_language.substr(begin, end - begin);
    begin = end + 1;
    double weight = 1;
    if (const std::size_t q = item.find(";q="); q != std::string::npos) {
      // atof gives 0 for a text that is no number, and a weight of 0 drops the item below.
      weight = std::atof(item.c_str() + q + 3);
      item.resize(q);
    }
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    std::string primary = item.substr(0, item.find('-'));
    for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // In "de,en;q=0.8,bg;q=0.9" the "de" is passed over, "en" leads with 0.8 and "bg" then wins
    // with 0.9. Strictly greater keeps the earlier of two equal weights.
    if ((primary == "bg" || primary == "en") && weight > best_weight && weight > 0)
      best_weight = weight, best = primary;
  }
  return best;
}

// The static locals are set up once even when threads arrive together, and the locales are never
// freed, so the reference and its handle stay valid while the program runs.
const MessageLocale& LocaleOf(const std::string& language) {
  // Made once; a Bulgarian locale that the system lacks leaves the messages English.
  static const MessageLocale english{::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr), "C.UTF-8"};
  static const MessageLocale bulgarian = [] {
    for (const char* name : {"bg_BG.UTF-8", "bg_BG.utf8"})
      if (locale_t l = ::newlocale(LC_ALL_MASK, name, nullptr)) return MessageLocale{l, name};
    // The name is copied with the handle, so an export started under this fallback gets the
    // English locale's name as well.
    return english;
  }();
  return language == "en" ? english : bulgarian;
}

// Gives the name twice: plain ASCII for clients that know only filename, and percent-encoded UTF-8
// in filename*. "Опис.xls" becomes "register.xls" and "%D0%9E%D0%BF%D0%B8%D1%81.xls".
std::string ContentDisposition(const std::string& name) {
  std::string fallback, encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Quotes and backslashes would disturb the quoted text, and a line break would end the header,
    // so they are dropped here; the other form keeps them encoded.
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '%') fallback += c;
    const bool attr =
        std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    // isalnum follows the locale and may accept bytes above ASCII, so the range is tested too.
    if (attr && u < 0x80) {
      encoded += c;
    } else {
      // Room for "%", two hex digits and the closing zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      encoded += hex;
    }
  }
  // Dropping letters can leave only an extension or a leading blank; the word in front makes a
  // usable file name of it.
  if (fallback.empty() || fallback[0] == ' ' || fallback[0] == '.')
    fallback = "register" + fallback;
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// The lifetimes are read from options_, not from the parameter, which has been moved from by then;
// options_ must therefore be declared before sessions_. The key is new for each Service, so a
// remembered MAC means nothing to another one.
Service::Service(ServiceOptions options, std::unique_ptr<SignIn> sign_in, ExportQueue& exports,
                 ExportCheck check)
    : options_(std::move(options)),
      sign_in_(std::move(sign_in)),
      exports_(exports),
      check_(std::move(check)),
      sessions_(options_.session_lifetime, options_.session_idle),
      basic_key_(RandomToken()) {}

Service::~Service() { Wipe(basic_key_); }

Response Service::Handle(const Request& request) {
  const std::string language = LanguageOf(request.Header("accept-language").value_or(""));
  // Must be a named object that lives until the return: a temporary would restore the old locale
  // before Route translates anything.
  const MessagesIn messages(LocaleOf(language).locale);
  Response r = Route(request, language);
  Secure(r, request.tls);
  r.headers.emplace_back("Content-Language", language);
  return r;
}

// The path is only compared with the built-in assets and never used to open a file, so a path with
// ".." simply matches nothing.
Response Service::Page(const Request& request) {
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& a = kPageAssets[i];
    if (request.path != a.path &&
        !(request.path == "/index.html" && std::string_view(a.path) == "/"))
      continue;
    Response r;
    r.headers.emplace_back("Content-Type", a.type);
    r.body.assign(reinterpret_cast<const char*>(a.data), a.size);
    return r;
  }
  return Error(404, Tr("no such page"));
}

Response Service::Route(const Request& request, const std::string& language) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (!path.starts_with("/api/")) {
    if (method != "GET" && method != "HEAD") return Error(405, Tr("the page is only read"));
    return Page(request);
  }
  // A browser sends Origin with every request that changes something; one from another site's
  // page is refused, whatever it carries.
  if (method != "GET" && method != "HEAD") {
    // A request without Origin goes on, since programs other than browsers send none; if it relies
    // on a session, the token is still demanded later.
    if (const auto origin = request.Header("origin")) {
      const std::string host = request.Header("host").value_or("");
      if (*origin != (request.tls ? "https://" : "http://") + host)
        return Error(403, Tr("a request from another site's page is refused"));
    }
  }
  // Comes before Authenticate, because a clerk who is not signed in yet needs this path to do so.
  if (path == "/api/session") {
    if (method == "GET") return GetSession(request, language);
    if (method == "POST") return PostSession(request);
    if (method == "DELETE") return DeleteSession(request);
    return Error(405, Tr("the session is read, made or ended"));
  }
  if (path != "/api/exports" && !path.starts_with("/api/exports/"))
    return Error(404, Tr("no such page"));
  auto clerk = Authenticate(request);
  if (auto* refusal = std::get_if<Response>(&clerk)) return *refusal;
  // Refers into the variant, which must stay alive until the handler returns.
  const Clerk& who = std::get<Clerk>(clerk);
  if (path == "/api/exports") return Exports(request, who, language);
  std::string rest = path.substr(std::string_view("/api/exports/").size());
  bool workbook = false;
  // "/workbook" has 9 characters; what remains must be the bare id.
  if (rest.ends_with("/workbook")) rest.resize(rest.size() - 9), workbook = true;
  // Checked before the queue or the log sees it, so only 32 lowercase hex digits get further.
  if (!ValidId(rest)) return Error(404, Tr("no such export"));
  return OneExport(request, who, rest, workbook);
}

// Answers 200 whether or not someone is signed in; a null "user" tells the page to show the form.
Response Service::GetSession(const Request& request, const std::string& language) {
  json body = {{"registry", options_.registry_name},
               {"language", language},
               {"signin", sign_in_->AsClerk() ? "postgres" : "password"}};
  if (const auto token = request.Cookie(kSessionCookie))
    if (const auto session = sessions_.Find(*token)) {
      body["user"] = session->user;
      body["csrf"] = session->csrf;
      return Json(200, body);
    }
  // The sign-in form's token, as a cookie and in the body: the form sends it back in a header,
  // which another site's page cannot read nor set.
  std::string token = request.Cookie(kSignInCookie).value_or("");
  body["user"] = nullptr;
  // A token that the browser already holds is used again, so a form open in another tab still
  // matches the cookie. One of the wrong length or alphabet is replaced.
  if (IsToken(token, 64)) {
    body["csrf"] = token;
    return Json(200, body);
  }
  token = RandomToken();
  body["csrf"] = token;
  Response r = Json(200, body);
  r.headers.emplace_back("Set-Cookie", Cookie(kSignInCookie, token, request.tls));
  return r;
}

Response Service::PostSession(const Request& request) {
  const std::string cookie = request.Cookie(kSignInCookie).value_or("");
  const std::string header = request.Header("x-csrf-token").value_or("");
  // There is no session to hold a token yet, so the cookie is compared with the header. The test
  // for empty is needed: with both missing, two empty texts would be equal.
  if (cookie.empty() || !EqualInConstantTime(cookie, header))
    return Error(403, Tr("the sign-in form has expired: load the page again"));
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("user") ||
      !body.contains("password") || !body["user"].is_string() || !body["password"].is_string())
    return Error(400, Tr("the sign-in takes {\"user\": TEXT, \"password\": TEXT}"));
  const std::string user = body["user"].get<std::string>();
  // Not const, so that it can be wiped; each return from here on must wipe it first.
  std::string password = body["password"].get<std::string>();
  // Answered like a wrong password, but not counted by the throttle, as no password was checked.
  if (!ValidUser(user) || password.empty() || password.size() > kMaxPasswordBytes) {
    Wipe(password);
    return Error(401, Tr("wrong name or password"));
  }
  // Asked before the check, so during the wait even the right password gets 429 and no check is
  // spent on it.
  if (const auto wait = throttle_.Wait(user, request.peer); wait.count() > 0) {
    Wipe(password);
    Response r = Error(429, Fill(Tr("too many wrong passwords: try again in {} seconds"),
                                 {std::to_string(wait.count())}));
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
  }
  const SignIn::Result result = sign_in_->Check(user, password);
  // Not counted as a failure: nothing was learned about the password, and an outage must not lock
  // clerks out.
  if (result == SignIn::Result::kUnreachable) {
    Wipe(password);
    return Error(503, Tr("the registry cannot be reached to check the password; try again later"));
  }
  if (result != SignIn::Result::kSignedIn) {
    throttle_.Failed(user, request.peer);
    Wipe(password);
    Log(Fill(Tr("wrong password for {} from {}"), {Logged(user), request.peer}));
    return Error(401, Tr("wrong name or password"));
  }
  throttle_.Succeeded(user, request.peer);
  // The session gets the password only when the exports must connect as the clerk. This has to
  // come before the wipe.
  const std::string token = sessions_.Create(user, sign_in_->AsClerk() ? password : std::string());
  Wipe(password);
  // Create returns only the token, so the session is looked up again for its csrf value; the
  // lookup may come back empty.
  const auto session = sessions_.Find(token);
  Log(Fill(Tr("{} signed in from {}"), {Logged(user), request.peer}));
  Response r = Json(200, {{"user", user}, {"csrf", session ? session->csrf : ""}});
  r.headers.emplace_back("Set-Cookie", Cookie(kSessionCookie, token, request.tls));
  // The form's token has done its work; the next sign-in starts with a new one.
  r.headers.emplace_back("Set-Cookie", Cookie(kSignInCookie, "", request.tls, true));
  return r;
}

// With no live session it still answers 204 and removes the cookie, so signing out twice is no
// error.
Response Service::DeleteSession(const Request& request) {
  if (const auto token = request.Cookie(kSessionCookie)) {
    const auto session = sessions_.Find(*token);
    // While the session lives the token is required, or another site's page could sign the clerk
    // out.
    if (session && !EqualInConstantTime(session->csrf, request.Header("x-csrf-token").value_or("")))
      return Error(403, Tr("the request lacks the page's token"));
    sessions_.Remove(*token);
  }
  Response r;
  r.status = 204;
  r.headers.emplace_back("Set-Cookie", Cookie(kSessionCookie, "", request.tls, true));
  return r;
}

// Tells whether this name and password passed a full check within the last minutes. Only a keyed
// MAC is compared, so the map never holds a password.
bool Service::BasicCached(const std::string& user, const std::string& password) {
  unsigned char mac[32];
  // The zero byte keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
  // give the same bytes.
  const std::string data = user + '\0' + password;
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, basic_key_.data(), basic_key_.size(), data.data(),
                   data.size(), mac);
  // Taken after the MAC is computed, so other requests wait only for the lookup.
  const std::lock_guard lock(basic_mutex_);
  const auto found = basic_.find(user);
  // An expired entry is not removed here; it stays until it is overwritten or RememberBasic makes
  // room.
  if (found == basic_.end() || found->second.until < std::chrono::steady_clock::now()) return false;
  return EqualInConstantTime(found->second.mac,
                             std::string(reinterpret_cast<char*>(mac), sizeof mac));
}

// Call only after a successful check. The MAC must be built exactly as in BasicCached, or nothing
// would ever match.
void Service::RememberBasic(const std::string& user, const std::string& password) {
  unsigned char mac[32];
  const std::string data = user + '\0' + password;
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, basic_key_.data(), basic_key_.size(), data.data(),
                   data.size(), mac);
  const std::lock_guard lock(basic_mutex_);
  const auto now = std::chrono::steady_clock::now();
  // At 10000 entries the expired ones go first; if that frees nothing, all go. Losing an entry
  // costs only another full check.
  if (basic_.size() >= kMaxRemembered)
    std::erase_if(basic_, [&](const auto& e) { return e.second.until < now; });
  if (basic_.size() >= kMaxRemembered) basic_.clear();
  // One entry for each name, so a new password replaces the old one. The steady clock keeps the
  // expiry right when the system's time is set.
  basic_[user] =
      Remembered{std::string(reinterpret_cast<char*>(mac), sizeof mac), now + kBasicRemembered};
}

// Returns the clerk, or the finished answer that refuses the request. Basic credentials decide
// alone when they are present: if they fail, the session cookie is not tried.
std::variant<Service::Clerk, Response> Service::Authenticate(const Request& request) {
  const auto refuse = [&](const std::string& message) {
    Response r = Error(401, message);
    // The page asks for no browser's own password dialog, which would then send the password
    // with every request, another site's included.
    if (!request.Header("x-docreg-page"))
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"docreg\", charset=\"UTF-8\"");
    return r;
  };
  if (request.basic) {
    // Refused before the name or password is looked at, since Basic sends the password readable
    // with each request.
    if (!request.tls && !IsLoopback(request.peer))
      return refuse(Tr("HTTP Basic authentication is taken only over TLS or from this machine"));
    const auto& [user, password] = *request.basic;
    if (!ValidUser(user) || password.empty() || password.size() > kMaxPasswordBytes)
      return refuse(Tr("wrong name or password"));
    // The slow-down first: a password remembered as right must not let guesses through.
    if (const auto wait = throttle_.Wait(user, request.peer); wait.count() > 0) {
      Response r = Error(429, Fill(Tr("too many wrong passwords: try again in {} seconds"),
                                   {std::to_string(wait.count())}));
      r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
      return r;
    }
    if (BasicCached(user, password)) return Clerk{user, sign_in_->AsClerk() ? password : "", false};
    const SignIn::Result result = sign_in_->Check(user, password);
    // As at sign-in, an outage gives 503 and does not count against the clerk.
    if (result == SignIn::Result::kUnreachable)
      return Error(503,
                   Tr("the registry cannot be reached to check the password; try again later"));
    if (result != SignIn::Result::kSignedIn) {
      throttle_.Failed(user, request.peer);
      Log(Fill(Tr("wrong password for {} from {}"), {Logged(user), request.peer}));
      return refuse(Tr("wrong name or password"));
    }
    throttle_.Succeeded(user, request.peer);
    // Reached only after kSignedIn, so a wrong password is never remembered.
    RememberBasic(user, password);
    return Clerk{user, sign_in_->AsClerk() ? password : "", false};
  }
  const auto token = request.Cookie(kSessionCookie);
  const auto session = token ? sessions_.Find(*token) : std::nullopt;
  if (!session) return refuse(Tr("sign in first"));
  // The browser attaches the cookie by itself, so a change must also carry the token, which the
  // page got in a JSON body. Reading needs only the cookie.
  if (request.method != "GET" && request.method != "HEAD" &&
      !EqualInConstantTime(session->csrf, request.Header("x-csrf-token").value_or("")))
    return Error(403, Tr("the request lacks the page's token"));
  return Clerk{session->user, session->db_password, true};
}

Response Service::Exports(const Request& request, const Clerk& clerk, const std::string& language) {
  if (request.method == "GET") {
    json list = json::array();
    for (const ExportStatus& s : exports_.List(clerk.user)) list.push_back(StatusJson(s));
    return Json(200, {{"exports", list}});
  }
  if (request.method != "POST") return Error(405, Tr("exports are listed or made"));
  ExportJob job;
  // All checks on the request come before Submit, so a faulty one is answered with 400 and takes
  // no place in the queue.
  try {
    const ExportRequest asked = ParseExportRequest(request.body);
    job.arguments = ExportArguments(asked);
    check_(job.arguments);
    job.format = asked.format;
    job.title = asked.title;
  } catch (const BadRequest& e) {
    return Error(400, e.what());
  } catch (const UsageError& e) {
    return Error(400, e.what());
  }
  job.owner = clerk.user;
  // Passed as a name because a locale handle means nothing in the export's own process.
  job.locale = LocaleOf(language).name;
  // With no registry set, job.db stays as it was made, for the sample. With database sign-in each
  // export connects under its clerk's own role, so the server applies that role's rights.
  if (!options_.db.empty())
    job.db = sign_in_->AsClerk() ? ClerkConnectionString(options_.db, clerk.user, clerk.db_password)
                                 : options_.db;
  try {
    // The job is moved away here and must not be read afterwards.
    const std::string id = exports_.Submit(std::move(job));
    Log(Fill(Tr("{} started the export {}"), {Logged(clerk.user), id}));
    // 202 because the export is only accepted at this point; Location is where its progress can be
    // followed.
    Response r = Json(202, {{"id", id}});
    r.headers.emplace_back("Location", "/api/exports/" + id);
    return r;
  } catch (const TooManyExports& e) {
    return Error(429, e.what());
  } catch (const NotTaking& e) {
    // Unlike the limit above, this refusal concerns the whole service, so the client is told to
    // come back in 60 seconds.
    Response r = Error(503, e.what());
    r.headers.emplace_back("Retry-After", "60");
    return r;
  }
}

Response Service::OneExport(const Request& request, const Clerk& clerk, const std::string& id,
                            bool workbook) {
  if (workbook) {
    if (request.method != "GET" && request.method != "HEAD")
      return Error(405, Tr("the workbook is only read"));
    // Asked first to tell an export that does not exist (404) from one that has no workbook (409).
    // An export removed between the two calls gets the 409.
    const auto status = exports_.Status(clerk.user, id);
    if (!status) return Error(404, Tr("no such export"));
    const auto opened = exports_.OpenWorkbook(clerk.user, id);
    if (!opened) return Error(409, Tr("the export has no workbook (yet)"));
    Response r;
    // The workbook goes out through the open descriptor, with the size found at opening, and body
    // stays empty, so a large file is not read into memory here.
    r.file_fd = opened->fd;
    r.file_size = opened->size;
    r.headers.emplace_back("Content-Type",
                           opened->format == "xlsx"
                               ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                               : "application/vnd.ms-excel");
    r.headers.emplace_back("Content-Disposition", ContentDisposition(opened->download_name));
    return r;
  }
  if (request.method == "GET") {
    const auto status = exports_.Status(clerk.user, id);
    if (!status) return Error(404, Tr("no such export"));
    return Json(200, StatusJson(*status));
  }
  if (request.method == "DELETE") {
    switch (exports_.Close(clerk.user, id)) {
      case ExportQueue::Closed::kNotFound: return Error(404, Tr("no such export"));
      // The export is still ending, so the answer is 202 with its present state. It may be gone by
      // the time Status is asked, and then the object is empty.
      case ExportQueue::Closed::kClosing: {
        const auto status = exports_.Status(clerk.user, id);
        return Json(202, status ? StatusJson(*status) : json::object());
      }
      // Nothing is left to describe, so the answer has no body.
      case ExportQueue::Closed::kRemoved: {
        Response r;
        r.status = 204;
        return r;
      }
    }
  }
  return Error(405, Tr("an export is read or closed"));
}

}  // namespace host::serve
