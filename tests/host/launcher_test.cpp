#include "host/program/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/registry/errors.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

using testing::HasSubstr;

std::string Write(const testing_support::TempDir& dir, const std::string& text) {
  std::string file = dir.File("docreg.conf");
  std::ofstream(file) << text;
  return file;
}

TEST(LauncherConfig, ReadsTheKeys) {
  const testing_support::TempDir dir;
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
}

TEST(LauncherConfig, SaysWhatIsWrongAndWhere) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "names no registry"},
      {"registry =\n", "names no registry"},
      {"title = x\nregistry\n", "line 2: \"registry\" is no key = value"},
      {"registry = a\ndb = b\n", "line 2: unknown key \"db\""},
      {"registry = a\nregistry = b\n", "line 2: registry is given more than once"},
      {"registry = a\nopen = maybe\n", "open takes yes or no, not \"maybe\""},
  };
  const testing_support::TempDir dir;
  for (const auto& c : cases) {
    const std::string file = Write(dir, c.text);
    try {
      ReadLauncherConfig(file);
      ADD_FAILURE() << c.text;
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(file)) << c.text;
    }
  }
  EXPECT_THROW(ReadLauncherConfig(dir.File("missing.conf")), HostError);
}

TEST(LauncherConfig, LivesInTheUsersConfigFolder) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  ::setenv("HOME", "/home/clerk", 1);
  ::setenv("XDG_CONFIG_HOME", "/etc/xdg-clerk", 1);
  EXPECT_EQ(LauncherConfigFile(), "/etc/xdg-clerk/docreg/docreg.conf");
  // A relative one is to be ignored.
  ::setenv("XDG_CONFIG_HOME", "conf", 1);
  EXPECT_EQ(LauncherConfigFile(), "/home/clerk/.config/docreg/docreg.conf");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(LauncherConfigFile(), "/home/clerk/.config/docreg/docreg.conf");
  home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace host
