// The reading of PostgreSQL URIs and key=value connection strings for what docreg shows of them
// and what it overwrites in its own arguments, checked against libpq's own reading.
//
// Properties, for a text that docreg takes for a server:
// - what is shown (WithoutPassword, RegistryName) holds no password: libpq reads none from it,
//   nor from a server named in its dbname;
// - every password libpq would read is found: with the found spans overwritten, as docreg
//   overwrites its arguments, libpq reads no password but the overwriting;
// - the error of a text libpq refuses names no password: with every found password replaced by a
//   marker, the marker is nowhere in the error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.h"
#include "host/pg_connection.h"
#include "host/registry.h"

namespace {

void Check(bool condition, const char* what, const std::string& text) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n  in: %s\n", what, text.c_str());
    std::abort();
  }
}

// The passwords libpq reads from `db`, and from a server that its dbname names in turn.
void LibpqPasswords(const std::string& db, std::vector<std::string>& found, int depth = 0) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
  PQfreemem(error);
  if (!options) return;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    const std::string_view keyword = o->keyword;
    if (keyword == "password") found.emplace_back(o->val);
    if (keyword == "dbname" && depth < 3 && host::IsPostgres(o->val))
      LibpqPasswords(o->val, found, depth + 1);
  }
  PQconninfoFree(options);
}

std::vector<std::string> LibpqPasswords(const std::string& db) {
  std::vector<std::string> found;
  LibpqPasswords(db, found);
  return found;
}

// `db` with every found password replaced by `by(length)`.
template <typename By>
std::string Replaced(const std::string& db, By by) {
  std::string out = db;
  const auto spans = host::PasswordSpans(db);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, by(it->second - it->first));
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

  Check(LibpqPasswords(host::WithoutPassword(db)).empty(), "no password in what is shown", db);
  Check(LibpqPasswords(host::RegistryName(db)).empty(), "no password in the registry's name", db);

  const std::string masked = Replaced(db, [](std::size_t n) { return std::string(n, 'x'); });
  for (const std::string& password : LibpqPasswords(masked))
    Check(password.find_first_not_of('x') == std::string::npos, "every password overwritten", db);

  constexpr std::string_view kMarker = "Qz7Marker";
  if (db.find(kMarker) == std::string::npos) {
    const std::string marked = Replaced(db, [&](std::size_t) { return std::string(kMarker); });
    Check(host::WithoutPassword(marked).find(kMarker) == std::string::npos,
          "no marked password in what is shown", marked);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(marked.c_str(), &error);
    PQfreemem(error);
    if (options) {
      PQconninfoFree(options);  // Connect would go on to reach the server
    } else {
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
