// What every layer of docreg must know of a --db text without a connection: whether it names a
// PostgreSQL server or an SQLite file, and how it may be shown. Plain text work, no libpq: the
// command line, the messages and both backends share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// True when `db` names a PostgreSQL server: a connection URI (postgresql://… or postgres://…), or
// a key=value connection string, which starts with one of libpq's keywords ("host=… dbname=…").
bool IsPostgres(std::string_view db);

// True when `db` is a PostgreSQL connection URI rather than a key=value connection string.
bool IsPostgresUri(std::string_view db);

// `db` as it may be shown: what was given, less a password in a URI's user part or among its
// parameters, or a connection string's password pair. Passwords from the password file, a service
// file or the environment never appear in it in the first place. Other texts come back unchanged.
std::string WithoutPassword(std::string_view db);

// True when `shown` holds a password that `db` gives (as written or decoded), or a piece of one:
// the last guard of a message that quotes what the user typed.
bool ShowsPasswordOf(std::string_view shown, std::string_view db);

// Where the passwords stand in `db`, as [begin, end) of each value as written; none when `db`
// names no server. What docreg overwrites in its own arguments.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view db);

// Every password that `db` gives, as written and decoded: what no message may quote.
std::vector<std::string> PasswordsOf(std::string_view db);

// True when `db` is a URI whose password holds "@" or "/" as they stand: libpq would read a part
// of it as the host, and show it in its messages.
bool MisreadPasswordOf(std::string_view db);

}  // namespace host
