#include "host/registry/db_text.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "platform/strings.h"

namespace host {
namespace {

// %XX decoded; a malformed escape is kept as it stands.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = platform::HexDigitValue(text[i + 1]),
                low = platform::HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A URI taken apart so that no password can hide in what is shown: the user part ends at the
// last "@" before the parameters, which follow the first "?" after the user part, and the
// password in it follows the first ":". libpq ends the user part at the first "@" before any
// "/" instead; where the two differ, the password holds an "@" or "/" that libpq would misread
// (see Unambiguous).
struct UriParts {
  std::string_view scheme;  // up to and with "://"
  std::string_view user;
  std::optional<std::string_view> password;
  std::string_view location;  // host, port and database
  std::vector<std::string_view> parameters;
  std::size_t password_at = 0;    // where the password starts in the URI
  std::size_t parameters_at = 0;  // where the parameters start in the URI
  bool libpq_agrees = true;       // libpq reads the same user part
  bool has_user_part = false;
};

UriParts Split(std::string_view uri, bool as_libpq = false) {
  UriParts parts;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) {
    parts.location = uri;
    return parts;
  }
  parts.scheme = uri.substr(0, scheme + 3);
  const std::size_t base = scheme + 3;
  std::string_view rest = uri.substr(base);
  const std::size_t first_at = rest.find('@');
  std::size_t user_end = std::string_view::npos;
  if (first_at != std::string_view::npos) {
    const std::size_t query = rest.find('?', first_at);
    user_end = rest.rfind('@', query == std::string_view::npos ? query : query - 1);
  }
  const std::size_t libpq_stop = rest.find_first_of("@/");
  const std::size_t libpq_end = libpq_stop != std::string_view::npos && rest[libpq_stop] == '@'
                                    ? libpq_stop
                                    : std::string_view::npos;
  parts.libpq_agrees = libpq_end == user_end;
  if (as_libpq) user_end = libpq_end;
  std::size_t at = 0;
  if (user_end != std::string_view::npos) {
    parts.has_user_part = true;
    const std::string_view userinfo = rest.substr(0, user_end);
    const std::size_t colon = userinfo.find(':');
    parts.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) {
      parts.password = userinfo.substr(colon + 1);
      parts.password_at = base + colon + 1;
    }
    at = user_end + 1;
  }
  const std::size_t query = rest.find('?', at);
  parts.location = rest.substr(at, query == std::string_view::npos ? query : query - at);
  if (query != std::string_view::npos) {
    parts.parameters_at = base + query + 1;
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
      const std::size_t amp = params.find('&');
      parts.parameters.push_back(params.substr(0, amp));
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    }
  }
  return parts;
}

bool IsPasswordParameter(std::string_view parameter) {
  return PercentDecoded(parameter.substr(0, parameter.find('='))) == "password";
}

// The URI as docreg reads it and, where libpq reads it otherwise, as libpq does: a password of
// either reading is one ("?password=...&user=clerk@office" has its "@" in a parameter, which
// the first reading takes for the end of a user part).
std::vector<UriParts> Readings(std::string_view uri) {
  std::vector<UriParts> readings = {Split(uri)};
  if (!readings.front().libpq_agrees) readings.push_back(Split(uri, true));
  return readings;
}

// One keyword = value pair of a connection string, as libpq reads it: blanks around "=", the
// value either in single quotes or up to the next blank, a backslash escaping the next character.
struct Pair {
  std::string_view keyword;
  std::size_t begin = 0;        // where the keyword starts
  std::size_t value_begin = 0;  // the value as written, quotes included
  std::size_t value_end = 0;
  std::string value;  // unquoted and unescaped
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The pairs of `text`, as far as they can be read.
std::vector<Pair> Pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    if (i >= text.size()) break;
    Pair pair;
    pair.begin = i;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '=') ++i;
    pair.keyword = text.substr(pair.begin, i - pair.begin);
    skip_blanks();
    if (i >= text.size() || text[i] != '=') break;
    ++i;
    skip_blanks();
    pair.value_begin = i;
    const bool quoted = i < text.size() && text[i] == '\'';
    if (quoted) ++i;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        pair.value += text[i + 1];
        i += 2;
        continue;
      }
      if (quoted ? c == '\'' : IsBlank(c)) break;
      pair.value += c;
      ++i;
    }
    if (quoted && i < text.size()) ++i;  // the closing quote
    pair.value_end = i;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// libpq's connection keywords ("host", "dbname", "password" and the rest): those of libpq 15,
// with the few that later versions add, so that a connection string is told from a file name
// here without libpq. The PostgreSQL tests check that libpq knows no keyword this list lacks.
constexpr std::string_view kConnectionKeywords[] = {
    "service", "user", "password", "passfile", "channel_binding", "connect_timeout", "dbname",
    "host", "hostaddr", "port", "client_encoding", "options", "application_name",
    "fallback_application_name", "keepalives", "keepalives_idle", "keepalives_interval",
    "keepalives_count", "tcp_user_timeout", "sslmode", "sslcompression", "sslcert", "sslkey",
    "sslpassword", "sslrootcert", "sslcrl", "sslcrldir", "sslsni", "requirepeer",
    "ssl_min_protocol_version", "ssl_max_protocol_version", "gssencmode", "krbsrvname", "gsslib",
    "replication", "target_session_attrs",
    // libpq 16 and 17
    "require_auth", "sslcertmode", "load_balance_hosts", "gssdelegation", "sslnegotiation"};

bool IsConnectionKeyword(std::string_view word) {
  return std::find(std::begin(kConnectionKeywords), std::end(kConnectionKeywords), word) !=
         std::end(kConnectionKeywords);
}

// Where the password values stand in `db` (a URI or a connection string, which libpq lets name a
// URI or another string as its dbname), as written.
void FindPasswords(std::string_view db, std::size_t offset,
                   std::vector<std::pair<std::size_t, std::size_t>>& found) {
  if (IsPostgresUri(db)) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const UriParts& parts : Readings(db)) {
      if (parts.password)
        spans.emplace_back(offset + parts.password_at,
                           offset + parts.password_at + parts.password->size());
      std::size_t at = parts.parameters_at;
      for (std::string_view p : parts.parameters) {
        const std::size_t eq = p.find('=');
        if (IsPasswordParameter(p) && eq != std::string_view::npos)
          spans.emplace_back(offset + at + eq + 1, offset + at + p.size());
        at += p.size() + 1;
      }
    }
    // In order, one span where the readings' spans overlap.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i > 0 && spans[i].first < found.back().second)
        found.back().second = std::max(found.back().second, spans[i].second);
      else
        found.push_back(spans[i]);
    }
    return;
  }
  for (const Pair& pair : Pairs(db)) {
    if (pair.keyword == "password")
      found.emplace_back(offset + pair.value_begin, offset + pair.value_end);
    else if (pair.keyword == "dbname" && pair.value_begin < pair.value_end &&
             db[pair.value_begin] != '\'' && IsPostgres(pair.value))
      FindPasswords(db.substr(pair.value_begin, pair.value_end - pair.value_begin),
                    offset + pair.value_begin, found);
  }
}

// The password texts that `db` holds, as written and decoded.

}  // namespace

bool IsPostgresUri(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

bool IsPostgres(std::string_view db) {
  if (IsPostgresUri(db)) return true;
  // A connection string starts with one of libpq's keywords and "=".
  const std::vector<Pair> pairs = Pairs(db);
  return !pairs.empty() && pairs.front().begin == db.find_first_not_of(" \t\n\r\f\v") &&
         IsConnectionKeyword(pairs.front().keyword);
}

std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view db) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (IsPostgres(db)) FindPasswords(db, 0, found);
  return found;
}

bool ShowsPasswordOf(std::string_view shown, std::string_view db) {
  for (const std::string& password : PasswordsOf(db))
    if (!password.empty() && shown.find(password) != std::string_view::npos) return true;
  return false;
}

std::string WithoutPassword(std::string_view db) {
  if (!IsPostgresUri(db)) {
    if (!IsPostgres(db)) return std::string(db);
    std::string out;
    for (const Pair& pair : Pairs(db)) {
      if (pair.keyword == "password") continue;
      if (!out.empty()) out += ' ';
      out += pair.keyword;
      out += '=';
      const std::string_view value = db.substr(pair.value_begin, pair.value_end - pair.value_begin);
      if (pair.keyword == "dbname" && !value.starts_with('\'') && IsPostgres(pair.value))
        out += WithoutPassword(value);
      else
        out += value;
    }
    return out;
  }
  // Where the two readings of the user part differ: libpq's, by which the server is reached, when
  // docreg's finds no password. Else (the URI is refused) docreg's, with its user part unless libpq
  // reads none and a "?" in it may begin libpq's parameters, and a password among them.
  UriParts parts = Split(db);
  bool show_user = true;
  if (!parts.libpq_agrees) {
    const UriParts libpq = Split(db, true);
    if (!parts.password &&
        std::none_of(parts.parameters.begin(), parts.parameters.end(), IsPasswordParameter))
      parts = libpq;
    else if (std::any_of(libpq.parameters.begin(), libpq.parameters.end(), IsPasswordParameter))
      return std::string(parts.scheme);  // libpq's password may lie anywhere in docreg's parts
    else
      show_user = libpq.has_user_part || parts.user.find('?') == std::string_view::npos;
  }
  std::string out(parts.scheme);
  if (show_user && !parts.user.empty()) {
    out += parts.user;
    out += '@';
  }
  out += parts.location;
  char separator = '?';
  for (std::string_view p : parts.parameters) {
    if (IsPasswordParameter(p)) continue;
    out += separator;
    out += p;
    separator = '&';
  }
  return out;
}

std::vector<std::string> PasswordsOf(std::string_view db) {
  std::vector<std::string> all;
  for (const auto& [begin, end] : PasswordSpans(db)) {
    if (begin == end) continue;
    const std::string_view raw = db.substr(begin, end - begin);
    all.emplace_back(raw);
    all.push_back(PercentDecoded(raw));
    for (const Pair& p : Pairs(std::string("password=") + std::string(raw))) all.push_back(p.value);
  }
  return all;
}

bool MisreadPasswordOf(std::string_view db) {
  return IsPostgresUri(db) && Split(db).password && !Split(db).libpq_agrees;
}

}  // namespace host
