// The reading of PostgreSQL URIs and key=value connection strings for what docreg shows of them
// and what it overwrites in its own arguments, checked against libpq's own reading.
//
// Properties, for a text that docreg takes for a server:
// - what is shown (WithoutPassword, RegistryName) holds no password that libpq reads (but where
//   the text holds the same characters elsewhere too; passwords of three characters or more, none
//   of them the syntax's own);
// - every password libpq reads is found (so docreg overwrites it in its arguments): it is what one
//   of the found spans stands for, or a part of it;
// - with every found password replaced by a marker (where docreg then still finds each marker as
//   a password), the marker is neither shown nor in the error of a text libpq refuses.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "host/postgres/pg_connection.h"
#include "host/program/open_registry.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"

namespace {

constexpr std::string_view kMarker = "Qz7Marker";

using fuzzing::Check;

// The passwords libpq reads from `db`. (A server named in its dbname is taken for a database's
// name, not read again.)
std::vector<std::string> LibpqPasswords(const std::string& db) {
  std::vector<std::string> found;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
  PQfreemem(error);
  if (!options) return found;
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val && *o->val && std::string_view(o->keyword) == "password") found.emplace_back(o->val);
  PQconninfoFree(options);
  return found;
}

// What a password written as `raw` stands for: percent-decoded (in a URI) or unquoted and
// unescaped (in a key=value string).
std::vector<std::string> Readings(std::string_view raw) {
  std::string percent;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto hex = [&](std::size_t k) {
      return std::isxdigit(static_cast<unsigned char>(raw[k]));
    };
    if (raw[i] == '%' && i + 2 < raw.size() && hex(i + 1) && hex(i + 2)) {
      percent += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      percent += raw[i];
    }
  }
  std::string value;
  const bool quoted = !raw.empty() && raw.front() == '\'';
  for (std::size_t i = quoted ? 1 : 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      value += raw[++i];
    } else if (!(quoted && raw[i] == '\'' && i + 1 == raw.size())) {
      value += raw[i];
    }
  }
  return {percent, value};
}

std::size_t Markers(std::string_view text) { return fuzzing::Occurrences(text, kMarker); }

bool Parses(const std::string& db) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
  PQfreemem(error);
  PQconninfoFree(options);
  return options != nullptr;
}

// `db` with every found password replaced by `by`.
std::string Replaced(const std::string& db, std::string_view by) {
  std::string out = db;
  const auto spans = host::PasswordSpans(db);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, by);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A command-line argument ends at a NUL.
  const std::string db(reinterpret_cast<const char*>(data), size);
  if (db.find('\0') != std::string::npos || !host::IsPostgres(db)) return 0;

  std::size_t last_end = 0;
  for (const auto& [begin, end] : host::PasswordSpans(db)) {
    Check(begin >= last_end && begin <= end && end <= db.size(), "spans in order, in the text", db);
    last_end = end;
  }

  // A password, as libpq reads it, occurs in what is shown no more often than the text holds it
  // outside the found passwords (a password "db" may well be a host too).
  const auto spans = host::PasswordSpans(db);
  for (const std::string& password : LibpqPasswords(db)) {
    // Of the syntax's own characters, what is left around a password may form it again.
    if (password.size() < 3 || password.find_first_of(":/@?&=%'\\ \t\n\r\f\v") != std::string::npos)
      continue;
    std::size_t outside = 0;
    for (std::size_t at = db.find(password); at != std::string::npos;
         at = db.find(password, at + 1))
      outside += std::none_of(spans.begin(), spans.end(), [&](const auto& span) {
        return at >= span.first && at + password.size() <= span.second;
      });
    for (const std::string& shown : {host::WithoutPassword(db), host::RegistryName(db)}) {
      std::size_t in_shown = 0;
      for (std::size_t at = shown.find(password); at != std::string::npos;
           at = shown.find(password, at + 1))
        ++in_shown;
      if (in_shown > outside)
        std::fprintf(stderr, "shown: %s\npassword: %s\n", shown.c_str(), password.c_str());
      Check(in_shown <= outside, "no password in what is shown", db);
    }
  }

  std::vector<std::string> found;
  for (const auto& [begin, end] : host::PasswordSpans(db))
    for (std::string& reading : Readings(std::string_view(db).substr(begin, end - begin)))
      found.push_back(std::move(reading));
  // Where libpq ends a URI's user part earlier than docreg (a password with "@"), its password
  // is a part of the one found, which docreg refuses to use.
  for (const std::string& password : LibpqPasswords(db))
    Check(std::any_of(found.begin(), found.end(),
                      [&](const std::string& f) { return f.find(password) != std::string::npos; }),
          "every password libpq reads is found", db);

  if (db.find(kMarker) == std::string::npos) {
    const std::string marked = Replaced(db, kMarker);
    // Checked where docreg still finds every marker as a password (a marker may have changed
    // how the rest reads): what it finds, it neither shows nor quotes in an error.
    std::size_t in_spans = 0;
    for (const auto& [begin, end] : host::PasswordSpans(marked))
      in_spans += Markers(std::string_view(marked).substr(begin, end - begin));
    if (in_spans != Markers(marked)) return 0;
    Check(host::WithoutPassword(marked).find(kMarker) == std::string::npos,
          "no marked password in what is shown", marked);
    if (!Parses(marked)) {  // else Connect would go on to reach the server
      try {
        host::PgConnection::Connect(marked);
        Check(false, "a text libpq refuses is refused", marked);
      } catch (const host::HostError& e) {
        Check(std::string_view(e.what()).find(kMarker) == std::string_view::npos,
              "no marked password in the error", marked);
      }
    }
  }
  return 0;
}
