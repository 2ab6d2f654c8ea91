#include "host/postgres/pg_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "pg_fixture.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

TEST(PgUri, OnlyPostgresSchemesNameAServer) {
  EXPECT_TRUE(IsPostgres("postgresql://localhost/registry"));
  EXPECT_TRUE(IsPostgres("postgres://u@h:5433/db"));
  EXPECT_TRUE(IsPostgres("postgresql:///registry"));
  EXPECT_FALSE(IsPostgres("registry.db"));
  EXPECT_FALSE(IsPostgres("PostgreSQL://localhost/registry"));
  EXPECT_FALSE(IsPostgres("./postgresql://x"));
  // A connection string starts with one of libpq's keywords.
  EXPECT_TRUE(IsPostgres("host=localhost dbname=registry"));
  EXPECT_TRUE(IsPostgres("  dbname = registry"));
  EXPECT_TRUE(IsPostgres("service=office"));
  EXPECT_FALSE(IsPostgres("./host=localhost"));
  EXPECT_FALSE(IsPostgres("hostname=x.db"));
  EXPECT_FALSE(IsPostgres("a b=c"));
}

// The --db texts are told apart without libpq: its keywords are a list of docreg's own, which
// must know every keyword of the libpq docreg runs with.
TEST(PgUri, EveryKeywordOfLibpqStartsAConnectionString) {
  PQconninfoOption* defaults = PQconndefaults();
  ASSERT_NE(defaults, nullptr);
  for (const PQconninfoOption* o = defaults; o->keyword; ++o)
    EXPECT_TRUE(IsPostgres(std::string(o->keyword) + "=x")) << o->keyword;
  PQconninfoFree(defaults);
}

TEST(PgUri, IsShownWithoutItsPassword) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://clerk:s3cret@db.office:5433/registry",
       "postgresql://clerk@db.office:5433/registry"},
      {"postgres://clerk@db.office/registry", "postgres://clerk@db.office/registry"},
      {"postgresql://:s3cret@db.office/registry", "postgresql://db.office/registry"},
      {"postgresql://clerk:p%40ss@[::1]:5432/registry", "postgresql://clerk@[::1]:5432/registry"},
      {"postgresql://db.office/registry?password=s3cret&sslmode=require",
       "postgresql://db.office/registry?sslmode=require"},
      {"postgresql://db.office/registry?sslmode=require&pass%77ord=s3cret&connect_timeout=5",
       "postgresql://db.office/registry?sslmode=require&connect_timeout=5"},
      {"postgresql://%2Ftmp%2Fsock/registry?user=clerk",
       "postgresql://%2Ftmp%2Fsock/registry?user=clerk"},
      {"postgresql:///registry?host=/tmp/sock&password=s3cret",
       "postgresql:///registry?host=/tmp/sock"},
      // Unencoded "@", "/", ":" and "?" in the password: nothing of it shows.
      {"postgresql://clerk:Sec@ret@127.0.0.1:1/registry",
       "postgresql://clerk@127.0.0.1:1/registry"},
      {"postgresql://clerk:a/b?c@db.office/registry?sslmode=require",
       "postgresql://clerk@db.office/registry?sslmode=require"},
      {"postgresql://clerk:x@db.office/registry?user=a@b",
       "postgresql://clerk@db.office/registry?user=a@b"},
      // An "@" in a parameter, and no user part: libpq's reading, where the parameters hold the
      // password, counts too.
      {"postgresql://db.office/registry?password=s3cret&user=clerk@office",
       "postgresql://db.office/registry?user=clerk@office"},
      {"postgresql://db.office/registry?user=clerk@office&password=s3cret",
       "postgresql://db.office/registry?user=clerk@office"},
      {"postgresql://h/registry?password=s3cret&user=u:x@office", "postgresql://"},
      {"postgresql://h/registry?user=u:x@office", "postgresql://office"},
      {"host=db.office password=s3cret dbname=registry", "host=db.office dbname=registry"},
      {"host=db.office password = 'a \\' b' user=clerk", "host=db.office user=clerk"},
      {"password=s3cret", ""},
      {"dbname=postgresql://clerk:s3cret@db.office/registry",
       "dbname=postgresql://clerk@db.office/registry"},
      {"registry.db", "registry.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPassword(c.uri), c.shown) << c.uri;
}

TEST(PgUri, PasswordsAreFoundWhereTheyStand) {
  const struct {
    std::string db;
    std::vector<std::string> passwords;
  } cases[] = {
      {"postgresql://u:Sec@ret@h/db?password=p%40q&sslmode=require", {"Sec@ret", "p%40q"}},
      {"host=h password='a b\\' c' dbname=postgresql://u:in@h/db", {"'a b\\' c'", "in"}},
      {"postgresql://u@h/db", {}},
      {"postgresql://h/db?password=s3cret&user=u@office", {"s3cret"}},
      {"my password=x.db", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& [begin, end] : PasswordSpans(c.db))
      found.push_back(c.db.substr(begin, end - begin));
    EXPECT_EQ(found, c.passwords) << c.db;
  }
}

// The HostError that connecting to `uri` raises.
std::string ConnectError(const std::string& uri) {
  try {
    PgConnection::Connect(uri);
  } catch (const HostError& e) {
    return e.what();
  }
  ADD_FAILURE() << "connected to " << uri;
  return "";
}

TEST(PgConnect, AnUnreachableServerIsNamedWithoutThePassword) {
  const testing_support::TempDir empty;
  // A socket folder where no server listens.
  std::string folder = empty.path().string();
  for (std::size_t at; (at = folder.find('/')) != std::string::npos;) folder.replace(at, 1, "%2F");
  const struct {
    std::string uri;
    std::string reason;
  } cases[] = {
      {"postgresql://clerk:s3cret@" + folder + "/registry", "No such file or directory"},
      {"postgresql://clerk:s3cret@127.0.0.1:1/registry?connect_timeout=5", "Connection refused"},
  };
  for (const auto& c : cases) {
    const std::string error = ConnectError(c.uri);
    EXPECT_THAT(error,
                StartsWith("cannot connect to the registry " + WithoutPassword(c.uri) + ": "));
    EXPECT_THAT(error, HasSubstr(c.reason));
    EXPECT_THAT(error, Not(HasSubstr("s3cret")));
    EXPECT_THAT(error, Not(HasSubstr("\n")));
  }
}

TEST(PgConnect, APasswordThatLibpqWouldMisreadIsRefusedUnshown) {
  // libpq ends the user part at the first "@" and would look for a host "ret@127.0.0.1".
  const std::string error = ConnectError("postgresql://clerk:Sec@ret@127.0.0.1:1/registry");
  EXPECT_EQ(error,
            "cannot connect to the registry postgresql://clerk@127.0.0.1:1/registry: the URI's "
            "password holds \"@\" or \"/\", which must be written %40 and %2F there");
  EXPECT_THAT(ConnectError("host=127.0.0.1 port=1 password='unterminated"),
              Not(HasSubstr("unterminated")));
  EXPECT_EQ(ConnectError("host=127.0.0.1 port=1 password=a b"),
            "cannot connect to the registry host=127.0.0.1 port=1: the connection string is "
            "not valid");
}

TEST(PgConnect, AnInvalidUriIsNotQuotedWhereItHoldsThePassword) {
  // libpq would quote the malformed password back.
  const std::string error = ConnectError("postgresql://clerk:se%zzcret@localhost/registry");
  EXPECT_EQ(error,
            "cannot connect to the registry postgresql://clerk@localhost/registry: the URI is not "
            "valid");
  EXPECT_THAT(ConnectError("postgresql://localhost:port/registry"),
              HasSubstr("invalid integer value \"port\""));
}

class PgLogin : public host_testing::PgTest {};

TEST_F(PgLogin, AWrongPasswordIsRefusedByTheServer) {
  std::string uri = *host_testing::PgServerUri();
  // The tests' URI holds the password after the role: replace it.
  const std::size_t colon = uri.find(':', uri.find("://") + 3), at = uri.find('@');
  ASSERT_NE(colon, std::string::npos);
  uri.replace(colon + 1, at - colon - 1, "wrong-s3cret");
  const std::string error = ConnectError(uri);
  EXPECT_THAT(error, StartsWith("cannot connect to the registry " + WithoutPassword(uri) + ": "));
  EXPECT_THAT(error, HasSubstr("password authentication failed"));
  EXPECT_THAT(error, Not(HasSubstr("wrong-s3cret")));
}

TEST_F(PgLogin, ThePasswordMayComeFromThePasswordFile) {
  const std::string uri = *host_testing::PgServerUri();
  const std::size_t colon = uri.find(':', uri.find("://") + 3), at = uri.find('@');
  const std::string password = uri.substr(colon + 1, at - colon - 1);
  const std::string without = WithoutPassword(uri);
  const testing_support::TempDir dir;
  const std::string passfile = dir.File("pgpass");
  std::ofstream(passfile) << "*:*:*:*:" << password << "\n";
  ASSERT_EQ(::chmod(passfile.c_str(), 0600), 0);

  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  EXPECT_NO_THROW(PgConnection::Connect(without).Execute("SELECT 1"));
  ::setenv("PGPASSFILE", dir.File("none").c_str(), 1);
  EXPECT_THAT(ConnectError(without), HasSubstr("no password supplied"));
  ::unsetenv("PGPASSFILE");
}

TEST_F(PgLogin, TheReadTransactionIsReadOnlyAndRepeatable) {
  PgConnection db = schema->Connect();
  EXPECT_FALSE(db.InTransaction());
  db.BeginRead();
  const std::uint64_t first = db.Transaction();
  EXPECT_TRUE(db.InTransaction());
  const PgResult mode = db.Execute(
      "SELECT current_setting('transaction_read_only'), current_setting('transaction_isolation')");
  EXPECT_STREQ(PQgetvalue(mode.get(), 0, 0), "on");
  EXPECT_STREQ(PQgetvalue(mode.get(), 0, 1), "repeatable read");
  db.BeginRead();  // one is open: nothing changes
  EXPECT_EQ(db.Transaction(), first);
  db.EndRead();
  EXPECT_FALSE(db.InTransaction());
  db.BeginRead();
  EXPECT_NE(db.Transaction(), first);
}

}  // namespace
}  // namespace host
