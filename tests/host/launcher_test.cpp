#include "host/program/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "host/registry/errors.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

std::string Write(const testing_support::TempDir& dir, const std::string& text) {
  std::string file = dir.File("docreg.conf");
  fs::remove_all(file);
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Sets an environment variable (nullopt: unsets it) for as long as it exists.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The message ReadLauncherConfig raises for `file`; fails the test when it raises none.
std::string ErrorOf(const std::string& file) {
  try {
    ReadLauncherConfig(file);
  } catch (const HostError& e) {
    return e.what();
  }
  ADD_FAILURE() << file << " was read";
  return "";
}

TEST(LauncherConfig, ReadsTheKeys) {
  const testing_support::TempDir dir;
  const ScopedEnv home("HOME", "/home/clerk");
  const LauncherConfig c = ReadLauncherConfig(Write(dir,
                                                    "# the office's registry\n\n"
                                                    "  registry = /srv/r.db  \r\n"
                                                    "title=Регистър = входящи\n"
                                                    "open = no\n"));
  EXPECT_EQ(c.registry, "/srv/r.db");
  EXPECT_EQ(c.title, "Регистър = входящи");
  EXPECT_FALSE(c.open);
  const LauncherConfig defaults = ReadLauncherConfig(Write(dir, "registry=postgresql://h/r\n"));
  EXPECT_EQ(defaults.title, "");
  EXPECT_TRUE(defaults.open);
  // A byte-order mark before the first key, as some editors write, a registry in the home
  // folder, and the answers in Bulgarian.
  const LauncherConfig bulgarian =
      ReadLauncherConfig(Write(dir, "\xEF\xBB\xBFregistry = ~/регистър.db\nopen = Не"));
  EXPECT_EQ(bulgarian.registry, "/home/clerk/регистър.db");
  EXPECT_FALSE(bulgarian.open);
  EXPECT_TRUE(ReadLauncherConfig(Write(dir, "registry = r.db\nopen = да\n")).open);
  EXPECT_EQ(ReadLauncherConfig(Write(dir, "registry = ~user/r.db\n")).registry, "~user/r.db");
}

TEST(LauncherConfig, SaysWhatIsWrongAndWhere) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "names no registry"},
      {"registry =\n", "names no registry"},
      {"title = x\nregistry\n", "line 2: \"registry\" is no key = value"},
      {"registry = a\ndb = b\n", "line 2: unknown key \"db\""},
      {"регистър = a\n", "line 1: unknown key \"регистър\""},
      {"registry = a\nregistry = b\n", "line 2: registry is given more than once"},
      {"registry = a\nopen = maybe\n", "open takes yes or no (да or не), not \"maybe\""},
      // A terminal's control sequence in a line is shown, not obeyed.
      {"registry = a\nopen = \x1b]2;x\x07no\n", "not \"?]2;x?no\""},
      {std::string("registry = a\0b\n", 15), "is not a text file"},
      {std::string(kLauncherConfigMaxBytes + 1, '#'), "is larger than 64 KiB"},
  };
  const testing_support::TempDir dir;
  for (const auto& c : cases) {
    const std::string file = Write(dir, c.text);
    const std::string message = ErrorOf(file);
    EXPECT_THAT(message, HasSubstr(c.message)) << c.text.substr(0, 40);
    EXPECT_THAT(message, HasSubstr(file)) << c.text.substr(0, 40);
  }
  const ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(ErrorOf(Write(dir, "registry = ~/r.db\n")), HasSubstr("HOME is not set"));
}

// The file's text is quoted as the command line's arguments are: without a server's password,
// and cut to a readable length.
TEST(LauncherConfig, QuotesNoPasswordAndNoHugeLine) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"registry postgresql://clerk:s3cret@db/registry\n",
       "\"registry postgresql://clerk@db/registry\" is no key = value"},
      // Cut at the "=" in the password, the part before it is no key.
      {"registry: postgresql://clerk:s3=cret@db/registry\n",
       "\"registry: postgresql://clerk@db/registry\" is no key = value"},
      {"registry = a\nopen = host=db password=s3cret\n", "not \"host=db\""},
      {"registry = a\nopen = postgres://u:s3cret@db\n", "not \"postgres://u@db\""},
      {"registry = a\nopen = " + std::string(5000, 'x') + "\n", "not \"xxxxxxxx"},
      {std::string(20000, 'y') + "\n", "\"yyyyyyyy"},
      // A URI that the window would cut before its "@" is left out whole.
      {"registry = a\nopen = postgresql://u:s3cret" + std::string(2000, 'c') + "@db\n",
       "not \"..."},
  };
  const testing_support::TempDir dir;
  for (const auto& c : cases) {
    const std::string message = ErrorOf(Write(dir, c.text));
    EXPECT_THAT(message, HasSubstr(c.message)) << c.text.substr(0, 40);
    EXPECT_THAT(message, Not(HasSubstr("cret"))) << message;
    EXPECT_LT(message.size(), dir.path().string().size() + 200) << message;
  }
}

// Only a regular file is read: a FIFO or a device there is refused at once, never waited on or
// read to its end.
TEST(LauncherConfig, ReadsOnlyARegularFile) {
  const testing_support::TempDir dir;
  const std::string file = dir.File("docreg.conf");
  EXPECT_THAT(ErrorOf(file), HasSubstr("there is no " + file));

  fs::create_symlink("/dev/zero", file);
  EXPECT_THAT(ErrorOf(file), HasSubstr(file + " is not a regular file"));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THAT(ErrorOf(file), HasSubstr(file + " is not a regular file"));
  fs::remove(file);

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Held open for writing, so that a reader that waited for the end of the FIFO's data would
  // wait for ever; closed after the bounded wait below, which then ends such a reader too.
  const int writer = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "registry = a\n", 13), 13);
  auto read = std::async(std::launch::async, [&] { return ErrorOf(file); });
  const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);
  EXPECT_TRUE(done) << "a FIFO was waited on";
  EXPECT_THAT(read.get(), HasSubstr(file + " is not a regular file"));
}

TEST(LauncherConfig, LivesInTheUsersConfigFolder) {
  const ScopedEnv home("HOME", "/home/clerk");
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg-clerk");
    EXPECT_EQ(LauncherConfigFile(), "/etc/xdg-clerk/docreg/docreg.conf");
  }
  {
    // A relative one is to be ignored.
    const ScopedEnv xdg("XDG_CONFIG_HOME", "conf");
    EXPECT_EQ(LauncherConfigFile(), "/home/clerk/.config/docreg/docreg.conf");
  }
  const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(LauncherConfigFile(), "/home/clerk/.config/docreg/docreg.conf");
}

}  // namespace
}  // namespace host
