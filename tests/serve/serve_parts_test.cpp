// The service's parts without a network: its options, the password file, the slow-down of wrong
// passwords, sessions, the export request's body, the language and the download's name.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host/registry/errors.h"
#include "host/serve/export_request.h"
#include "host/serve/password_file.h"
#include "host/serve/serve_options.h"
#include "host/serve/service.h"
#include "host/serve/sessions.h"
#include "host/serve/throttle.h"
#include "tests/support/temp_dir.h"

namespace host::serve {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(ServeOptions, ReadsTheCommandLineAndTheConfiguration) {
  testing_support::TempDir dir;
  const std::string conf = dir.File("serve.conf");
  std::ofstream(conf) << "# the office\nlisten = 0.0.0.0:8443\nusers = /etc/docreg/clerks\n"
                         "keep = 45\ncertificate = c.pem\nkey = k.pem\n";
  // Mixes both spellings, "--name value" and "--name=value". The file is read for what the command
  // line leaves out: keep is 45 there and 10 here, and 10 stays.
  const ServeOptions o =
      ParseServeArguments({"--config", conf, "--keep=10", "--db", "registry.db", "--exports", "3"});
  EXPECT_EQ(o.listen, "0.0.0.0:8443");
  EXPECT_EQ(o.users, "/etc/docreg/clerks");
  EXPECT_EQ(o.keep_minutes, 10);  // the command line wins
  EXPECT_EQ(o.db, "registry.db");
  EXPECT_EQ(o.exports, 3);
  EXPECT_EQ(o.certificate, "c.pem");
}

TEST(ServeOptions, RefusesWhatCannotWork) {
  testing_support::TempDir dir;
  const std::string conf = dir.File("bad.conf");
  std::ofstream(conf) << "colour = blue\n";
  // From the fourth row on, each row has a valid way to sign in, --users u, so that the refusal
  // must come from what follows it. Without it they would be refused for the reason of the first
  // row and prove nothing.
  const std::vector<std::vector<std::string>> wrong = {
      {"--listen", "127.0.0.1:8080"},                             // no way to sign in
      {"--users", "u", "--db-login", "--db", "postgresql:///r"},  // two ways
      {"--db-login", "--db", "registry.db"},                      // no server to sign in to
      {"--users", "u", "--certificate", "c.pem"},                 // no key
      {"--users", "u", "--exports", "0"},
      {"--users", "u", "--keep", "soon"},
      {"--users", "u", "--users", "v"},
      {"--users", "u", "--listen", "8080"},
      {"--users", "u", "--listen", "[::1]8080"},
      {"--users", "u", "--listen", "example.org:80"},
      {"--users", "u", "--colour"},
      {"--users", "u", "--config", conf},
      {"--users", "u", "--config", dir.File("missing.conf")},
  };
  for (const auto& args : wrong)
    EXPECT_THROW(ParseServeArguments(args), UsageError) << ::testing::PrintToString(args);
}

TEST(ServeOptions, TellsLoopbackFromTheNetwork) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopback(host)) << host;
  for (const char* host : {"0.0.0.0", "10.0.0.1", "::", "192.168.1.5", "::ffff:10.0.0.1"})
    EXPECT_FALSE(IsLoopback(host)) << host;
  // The brackets keep the address's colons apart from the port's and are not part of the host.
  // Port 0 is accepted; bind takes it as a request for a free port.
  EXPECT_EQ(ParseListen("[::1]:0").host, "::1");
  EXPECT_EQ(ParseListen("127.0.0.1:8080").port, 8080);
}

// htpasswd -B, as the administrator makes the file; the tests skip without it.
bool HaveHtpasswd() { return std::system("command -v htpasswd >/dev/null 2>&1") == 0; }
// Passes -c just for a missing file, because it would empty an existing one and lose the clerks in
// it. Cost 4 is the lowest bcrypt has, which keeps the tests quick. The assertion leaves this
// helper alone, not the test that called it.
void AddClerk(const std::string& file, const std::string& user, const std::string& password) {
  const std::string command = "htpasswd -bB -C 4 " +
                              std::string(std::filesystem::exists(file) ? "" : "-c ") + file +
                              " '" + user + "' '" + password + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(PasswordFile, ChecksBcryptHashesAndReadsChangesAgain) {
  if (!HaveHtpasswd()) GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  testing_support::TempDir dir;
  const std::string file = dir.File("clerks");
  AddClerk(file, "anna", "пролет-2027");
  std::ofstream(file, std::ios::app) << "old:$apr1$abc$def\n# a comment\n";
  PasswordFile passwords(file);
  EXPECT_TRUE(passwords.Check("anna", "пролет-2027"));
  EXPECT_FALSE(passwords.Check("anna", "пролет-2028"));
  EXPECT_FALSE(passwords.Check("anna", ""));
  // The password is 6 * 2 + 5 = 17 bytes, then come a NUL and an x, 19 in all. Code that stops at
  // the NUL would see the right password and let it in.
  EXPECT_FALSE(passwords.Check("anna", std::string("пролет-2027\0x", 19)));
  EXPECT_FALSE(passwords.Check("nobody", "пролет-2027"));
  EXPECT_FALSE(passwords.Check("old", "anything"));
  EXPECT_NE(passwords.Skipped().find("line 2"), std::string::npos);
  // A clerk added while the service runs can sign in at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AddClerk(file, "boris", "зима");
  // The same PasswordFile object must notice the changed file, and reading it again must not lose
  // Anna.
  EXPECT_TRUE(passwords.Check("boris", "зима"));
  EXPECT_TRUE(passwords.Check("anna", "пролет-2027"));
}

TEST(PasswordFile, RefusesAFileWithoutClerks) {
  testing_support::TempDir dir;
  // A password in plain text is no bcrypt hash, so the file has no clerk who could sign in, and
  // the constructor throws as it does for a missing file.
  std::ofstream(dir.File("plain")) << "anna:secret\n";
  EXPECT_THROW(PasswordFile(dir.File("plain")), HostError);
  EXPECT_THROW(PasswordFile(dir.File("missing")), HostError);
}

// A clock that moves when a test says so. The function it hands out holds a pointer to this
// object, so later changes of now are seen, and the object must outlive whatever uses the
// function.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::function<std::chrono::steady_clock::time_point()> Function() {
    return [this] { return now; };
  }
};

TEST(SignInThrottle, DoublesTheWaitAfterTheFreeTries) {
  FakeClock clock;
  SignInThrottle throttle(clock.Function());
  // The first kFreePerUser failures cost nothing, so the wait is still zero after the loop. The
  // next failure brings 1 second and the one after it 2.
  for (int i = 0; i < SignInThrottle::kFreePerUser; ++i) {
    EXPECT_EQ(throttle.Wait("anna", "10.0.0.1"), seconds(0)) << i;
    throttle.Failed("anna", "10.0.0.1");
  }
  EXPECT_EQ(throttle.Wait("anna", "10.0.0.1"), seconds(0));
  throttle.Failed("anna", "10.0.0.1");
  // Failures are counted by name and by address, each with its own allowance: the name has used up
  // its own here, the address has not.
  EXPECT_EQ(throttle.Wait("anna", "10.0.0.2"), seconds(1));   // the name, from anywhere
  EXPECT_EQ(throttle.Wait("boris", "10.0.0.1"), seconds(0));  // the address is not yet slowed
  clock.now += seconds(1);
  throttle.Failed("anna", "10.0.0.1");
  EXPECT_EQ(throttle.Wait("anna", "10.0.0.1"), seconds(2));
  // The comma keeps both steps in the loop body. Twenty more failures carry the doubling past the
  // limit, where the wait must stay at exactly kLongest.
  for (int i = 0; i < 20; ++i) clock.now += minutes(1), throttle.Failed("anna", "10.0.0.1");
  EXPECT_EQ(throttle.Wait("anna", "10.0.0.1"), SignInThrottle::kLongest);
  // The right password clears the name, not the address.
  throttle.Succeeded("anna", "10.0.0.1");
  // An address without failures shows the name's wait alone; in the next check a name without
  // failures shows the address's.
  EXPECT_EQ(throttle.Wait("anna", "10.0.0.3"), seconds(0));
  EXPECT_GT(throttle.Wait("carla", "10.0.0.1"), seconds(0));
  // A quarter of an hour without a wrong try forgets the rest.
  clock.now += SignInThrottle::kLongest;
  EXPECT_EQ(throttle.Wait("carla", "10.0.0.1"), seconds(0));
}

TEST(SignInThrottle, StaysBoundedWhateverNamesCome) {
  FakeClock clock;
  SignInThrottle throttle(clock.Function());
  // Three times as many names as the table holds force old entries out. The address gets a failure
  // in each round, and its entry must survive the clearing.
  for (int i = 0; i < 3 * static_cast<int>(SignInThrottle::kMaxEntries); ++i)
    throttle.Failed("user" + std::to_string(i), "10.0.0.1");
  // The address's many failures are kept, as it holds back the most.
  EXPECT_GT(throttle.Wait("someone", "10.0.0.1"), seconds(0));
}

TEST(SessionStore, EndsSessionsIdleOrOld) {
  FakeClock clock;
  // A session may last 60 minutes in all and 10 minutes without use.
  SessionStore sessions(minutes(60), minutes(10), clock.Function());
  const std::string token = sessions.Create("anna", "");
  const auto session = sessions.Find(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, "anna");
  EXPECT_EQ(session->csrf.size(), 64u);
  EXPECT_FALSE(sessions.Find(token + "0"));
  // Each Find restarts the idle time. The five steps add up to 45 minutes; without the restart the
  // second look, at 18 minutes, would already fail.
  for (int i = 0; i < 5; ++i) {
    clock.now += minutes(9);
    EXPECT_TRUE(sessions.Find(token)) << i;
  }
  clock.now += minutes(16);  // 61 minutes after the sign-in
  EXPECT_FALSE(sessions.Find(token));
  const std::string idle = sessions.Create("anna", "");
  // At exactly 10 minutes the session is already over, so the limit itself is outside.
  clock.now += minutes(10);
  EXPECT_FALSE(sessions.Find(idle));
  const std::string gone = sessions.Create("boris", "pw");
  sessions.Remove(gone);
  EXPECT_FALSE(sessions.Find(gone));
}

TEST(SessionStore, KeepsAClerksNewestSessions) {
  FakeClock clock;
  SessionStore sessions(minutes(60), minutes(10), clock.Function());
  const std::string first = sessions.Create("anna", "");
  std::string last;
  // With the first one this makes kPerUser + 1 sessions, so one has to go. The clock moves a
  // second before each, which gives them distinct ages and makes the first the oldest.
  for (std::size_t i = 0; i < SessionStore::kPerUser; ++i)
    clock.now += seconds(1), last = sessions.Create("anna", "");
  EXPECT_FALSE(sessions.Find(first));
  EXPECT_TRUE(sessions.Find(last));
}

TEST(ExportRequest, ReadsTheBodyIntoTheCommandLinesOptions) {
  const ExportRequest r = ParseExportRequest(
      R"({"format": "xlsx", "title": "Входящи", "from": "2027-01-01", "to": "31.01.2027",
          "unfinished": true, "overdue": false})");
  EXPECT_EQ(r.format, "xlsx");
  // Dates go through as they were written, in either form. A false switch gives no option, and the
  // format is not among the arguments.
  EXPECT_EQ(ExportArguments(r), (std::vector<std::string>{"--title=Входящи", "--from=2027-01-01",
                                                          "--to=31.01.2027", "--unfinished"}));
  // An empty body is taken like {}: a request in which everything has its default.
  EXPECT_EQ(ParseExportRequest("").format, "xls");
  EXPECT_TRUE(ExportArguments(ParseExportRequest("{}")).empty());
  // A title that starts with a dash is still the title.
  EXPECT_EQ(ExportArguments(ParseExportRequest(R"({"title": "--overdue"})")),
            std::vector<std::string>{"--title=--overdue"});
}

TEST(ExportRequest, RefusesWhatIsNoRequest) {
  const std::string long_title(kMaxTitleCharacters + 1, 'x');
  std::string bulgarian_title;
  // Each я takes two bytes in UTF-8, so this title has twice kMaxTitleCharacters bytes and must
  // still pass: the limit counts characters. The title of x has one character too many.
  for (std::size_t i = 0; i < kMaxTitleCharacters; ++i) bulgarian_title += "я";
  EXPECT_NO_THROW(ParseExportRequest(R"({"title": ")" + bulgarian_title + "\"}"));
  // Covers bodies that are no JSON object, values of the wrong type, an unknown format or key, a
  // title that is too long, the byte 0xFF, which cannot occur in UTF-8, and a date of 100 digits.
  for (const std::string& body :
       {std::string("[]"), std::string("{"), std::string("\"xls\""),
        std::string(R"({"format": "pdf"})"), std::string(R"({"format": 1})"),
        std::string(R"({"unfinished": "yes"})"), std::string(R"({"from": 20270101})"),
        std::string(R"({"query": "DELETE FROM documents"})"), R"({"title": ")" + long_title + "\"}",
        std::string("{\"title\": \"\xff\"}"),
        std::string(R"({"to": ")") + std::string(100, '1') + "\"}"})
    EXPECT_THROW(ParseExportRequest(body), BadRequest) << body;
}

TEST(Language, FollowsTheBrowserBetweenBulgarianAndEnglish) {
  // The highest q wins, whatever the order, and a missing q counts as 1. Languages other than the
  // two are passed over, q=0 rules a language out, and Bulgarian is the answer when nothing is
  // left.
  const std::pair<const char*, const char*> cases[] = {
      {"", "bg"},
      {"en-US,en;q=0.9", "en"},
      {"bg-BG,bg;q=0.9,en;q=0.8", "bg"},
      {"de-DE,en;q=0.5,bg;q=0.4", "en"},
      {"fr, en;q=0", "bg"},
      {"en;q=0.2, bg;q=0.7", "bg"},
  };
  for (const auto& [header, language] : cases) EXPECT_EQ(LanguageOf(header), language) << header;
}

TEST(ContentDisposition, GivesTheNameInUtf8AndAPlainFallback) {
  // The plain name has "register" for the Cyrillic word, for clients that ignore filename*. The
  // second form has the UTF-8 bytes in percent signs: Р is D0 A0, the space 20.
  EXPECT_EQ(ContentDisposition("Регистър 2027-01-03.xls"),
            "attachment; filename=\"register 2027-01-03.xls\"; "
            "filename*=UTF-8''%D0%A0%D0%B5%D0%B3%D0%B8%D1%81%D1%82%D1%8A%D1%80%202027-01-03.xls");
  // A quote would end the quoted plain name early, so it is dropped there; the encoded form can
  // keep it as %22.
  EXPECT_EQ(ContentDisposition("a\"b.xls"),
            "attachment; filename=\"ab.xls\"; filename*=UTF-8''a%22b.xls");
}

}  // namespace
}  // namespace host::serve
