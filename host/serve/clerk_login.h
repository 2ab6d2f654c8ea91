// Signing a clerk in as their own PostgreSQL role (--db-login): the registry's connection with
// the clerk's name and password in place of any that --db gives, checked by connecting.
#pragma once

#include <string>

namespace host::serve {

// `db` (a URI or a key=value string) as a key=value string whose user and password are the
// clerk's; the password file is not consulted for it. Raises HostError when `db` cannot be read.
std::string ClerkConnectionString(const std::string& db, const std::string& user,
                                  const std::string& password);

enum class LoginResult { kSignedIn, kRefused, kUnreachable };

// Connects to the registry as `user`: kRefused when the server refuses the login, kUnreachable
// when it is not there at all. `why` gets libpq's reason, without the password.
LoginResult CheckClerkLogin(const std::string& db, const std::string& user,
                            const std::string& password, std::string& why);

}  // namespace host::serve
