// docreg in windows, as a clerk uses it: on a virtual X server (Xvfb), its save dialog, progress
// window and message boxes driven with xdotool's keystrokes, the workbooks read back with
// python3-xlrd and python3-openpyxl. Skipped where Xvfb, xdotool or the real plug-in is missing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "locales.h"
#include "process.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kCaption = "Име на файл за запис";
// The message boxes are headed with the program's name, in the locale's language (English here,
// as Env() sets it).
constexpr const char* kMessageBox = "Document register";

// A virtual X server of the test's own, on a display that the server picks (-displayfd).
class VirtualScreen {
 public:
  VirtualScreen() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kXvfb, "-displayfd",  "3",         "-screen",
                                     "0",   "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // The server writes the display's number once it takes connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualScreen() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kXvfb, kXdotool})
      if (!fs::exists(tool))
        GTEST_SKIP() << tool << " is not installed (Debian's xvfb and xdotool): no virtual screen";
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << "the real plug-in is not built (KIVU_DRB, docsheets)";
    screen_ = std::make_unique<VirtualScreen>();
    if (screen_->display().empty()) GTEST_SKIP() << "Xvfb could not start a virtual screen";
  }

  // docreg's environment: the virtual screen, a home of the test's own (GTK keeps its recent
  // files there), no desktop bus and no portal, no leak report of GTK's one-time allocations, and
  // a locale of UTF-8 whatever the test's own is (without one GTK names no window that holds
  // Cyrillic).
  EnvChanges Env() const {
    return {{"LC_ALL", "C.UTF-8"},
            {"LANGUAGE", std::nullopt},
            {"DISPLAY", screen_->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", dir.File("config")},
            {"XDG_DATA_HOME", dir.File("data")},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  Finished Xdo(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {kXdotool};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(all, "", {{"DISPLAY", screen_->display()}});
  }

  // The visible windows named `name` (whole name); empty when there are none.
  std::vector<std::string> Find(const std::string& name) const {
    const Finished found = Xdo({"search", "--onlyvisible", "--name", "^" + name + "$"});
    std::vector<std::string> ids;
    std::istringstream lines(found.out);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }

  // Waits (a minute at most) for a visible window named `name`; its id, or empty.
  std::string WaitForWindow(const std::string& name) const {
    // A minute: GTK starts slowly in the sanitizer build on a loaded machine, and the wait ends
    // as soon as the window is there.
    for (int i = 0; i < 600; ++i) {
      const std::vector<std::string> ids = Find(name);
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // Waits (a minute at most) until the window `id` named `name` is no longer shown: the next
  // window of that name is then another one (whose id the server may give again). True when it
  // went.
  bool WaitUntilGone(const std::string& name, const std::string& id) const {
    for (int i = 0; i < 600; ++i) {
      const std::vector<std::string> ids = Find(name);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Types `text` into the window, then presses `key` (none: no key).
  void Type(const std::string& window, const std::string& text, const std::string& key = "") {
    ASSERT_EQ(Xdo({"windowfocus", "--sync", window}).status, 0);
    if (!text.empty()) {
      ASSERT_EQ(Xdo({"type", "--delay", "15", text}).status, 0);
    }
    if (!key.empty()) {
      ASSERT_EQ(Xdo({"key", key}).status, 0);
    }
  }

  static bool WaitForText(Background& run, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (run.Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing_support::TempDir dir;
  std::unique_ptr<VirtualScreen> screen_;
};

// The name typed into the desktop's save dialog is the workbook, its default extension added.
TEST_F(Windows, TheSaveDialogWritesTheTypedName) {
  Background run({Docreg(), "export", "--gui", "--title", "Входящи документи"}, Env());
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << run.Err();
  // The register's window is there, owning the dialog.
  EXPECT_FALSE(Find("Входящи документи").empty());
  Type(dialog, dir.File("register"), "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_THAT(end.err, HasSubstr("saved " + dir.File("register.xls") + " (200 documents)"));
  const auto sheet = testing_support::ReadBack(dir.File("register.xls"), false)["sheets"][0];
  EXPECT_EQ(sheet["cells"]["A1"]["value"], "Входящи документи");
  EXPECT_TRUE(sheet["cells"].contains("A203")) << "the last of the 200 documents' rows";
}

// Windows come where there is a display, standard input is not a terminal and no --output is
// given, unless --no-gui keeps the terminal's rule (no --output without a terminal to ask on);
// --gui on a display that cannot be opened is an error, not a silent fall-back.
TEST_F(Windows, TheDisplayAndTheOptionsChooseWindowsOrTheTerminal) {
  Background guessed({Docreg(), "export"}, Env());
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << guessed.Err();
  Type(dialog, "", "Escape");
  EXPECT_EQ(guessed.Wait().status, 0);

  const Finished terminal = RunProcess({Docreg(), "export", "--no-gui"}, "", Env());
  EXPECT_EQ(terminal.status, 2);
  EXPECT_THAT(terminal.err, HasSubstr("no --output given, and no terminal to ask"));

  // A script's run, given its --output, opens no window, even to tell of an error: a message box
  // there would wait for a click that nobody gives.
  const std::string missing = dir.File("missing.db");
  Background script({Docreg(), "export", "--db", missing, "--output", dir.File("r.xls")}, Env());
  const Finished scripted = script.Wait();
  EXPECT_EQ(scripted.status, 1) << scripted.err;
  EXPECT_THAT(scripted.err, HasSubstr(missing));

  EnvChanges nowhere = Env();
  nowhere["DISPLAY"] = ":" + std::to_string(9000 + getpid() % 900);
  const Finished asked = RunProcess({Docreg(), "export", "--gui"}, "", nowhere);
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("cannot open the display"));
}

// Cancelling the dialog ends the run silently: no workbook, and no message box to answer.
TEST_F(Windows, ACancelledDialogEndsSilently) {
  Background run({Docreg(), "export", "--gui"}, Env());
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << run.Err();
  Type(dialog, "", "Escape");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_THAT(end.err, HasSubstr("export cancelled; nothing was written"));
  for (const std::string& name : dir.List()) EXPECT_THAT(name, Not(HasSubstr(".xls")));
}

// A file the export cannot write is explained in a message box, and the dialog asks again: here
// an .xls, whose sheet is too short for the register, then the .xlsx that holds it.
TEST_F(Windows, AFileThatCannotBeWrittenIsExplainedAndAskedAgain) {
  const std::string registry = dir.File("registry.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", registry, "--documents", "70000"}, "", Env()).status,
            0);
  Background run({Docreg(), "export", "--gui", "--db", registry, "--title", "Входящи"}, Env());
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << run.Err();
  Type(dialog, dir.File("register"), "Return");
  ASSERT_TRUE(WaitUntilGone(kCaption, dialog));
  const std::string box = WaitForWindow(kMessageBox);
  ASSERT_FALSE(box.empty()) << run.Err();
  Type(box, "", "Return");
  const std::string again = WaitForWindow(kCaption);
  ASSERT_FALSE(again.empty()) << "the dialog asks again";
  Type(again, dir.File("register.xlsx"), "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_THAT(end.err, HasSubstr("saved " + dir.File("register.xlsx") + " (70000 documents)"));
  EXPECT_FALSE(fs::exists(dir.File("register.xls")));
}

// The progress window's button closes the workbook as the user would: the rows so far are saved,
// the message box that says so waits for the user, and the run ends as a stop does.
TEST_F(Windows, TheCloseButtonKeepsTheRowsSoFar) {
  const std::string registry = dir.File("registry.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", registry, "--documents", "200000"}, "", Env()).status,
            0);
  const std::string target = dir.File("partial.xlsx");
  Background run({Docreg(), "export", "--gui", "--db", registry, "--title", "Входящи"}, Env());
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << run.Err();
  Type(dialog, target, "Return");
  const std::string window = WaitForWindow("Входящи");
  ASSERT_FALSE(window.empty());
  // The button has the focus once the rows are being written; the space bar presses it.
  for (int i = 0; i < 100 && run.Err().find("stopping the export") == std::string::npos; ++i) {
    Type(window, "", "space");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WaitForText(run, "the export stopped at your request after ")) << run.Err();
  const std::string box = WaitForWindow(kMessageBox);
  ASSERT_FALSE(box.empty()) << run.Err();
  Type(box, "", "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 130) << end.err;
  const std::string said = "the export stopped at your request after ";
  const int documents = std::atoi(end.err.c_str() + end.err.find(said) + said.size());
  EXPECT_THAT(end.err, HasSubstr(std::to_string(documents) +
                                 " of 200000 documents; the partial workbook is " + target));
  EXPECT_GT(documents, 0);
  EXPECT_LT(documents, 200000);
  EXPECT_EQ(DocumentRows(target), documents);
}

// The plug-in's message box is modal and owned by the register's window, whose handle InitDLL
// got: the plug-in goes on only once the user has answered it. The error that ends the run is
// shown in a message box too.
TEST_F(Windows, AMessageBoxWaitsForTheUser) {
  Background run({Docreg(), "export", "--gui", "--plugin", FAKE_PLUGIN, "--title",
                  "message=Файлът не е записан\rОпитайте отново\nraise=answered"},
                 Env());
  const std::string box = WaitForWindow(kMessageBox);
  ASSERT_FALSE(box.empty()) << run.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(run.Err(), Not(HasSubstr("answered")));
  Type(box, "", "Return");
  ASSERT_TRUE(WaitForText(run, "docreg: answered"));
  ASSERT_TRUE(WaitUntilGone(kMessageBox, box));
  const std::string error = WaitForWindow(kMessageBox);
  ASSERT_FALSE(error.empty()) << "the error is shown in a message box";
  Type(error, "", "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 1) << end.err;
  EXPECT_THAT(end.out,
              MatchesRegex("(.|\n)*InitDLL [1-9][0-9]{3,}\n(.|\n)*message closed\n(.|\n)*"));
}

// From the desktop's menu: docreg.conf names the registry and the title, and the saved register
// is handed to the desktop's opener once the window has gone.
TEST_F(Windows, TheLauncherExportsAsTheConfigurationSays) {
  fs::create_directories(dir.path() / "config" / "docreg");
  const std::string registry = dir.File("registry.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", registry, "--documents", "30"}, "", Env()).status, 0);
  std::ofstream(dir.path() / "config" / "docreg" / "docreg.conf")
      << "registry = " << registry << "\ntitle = Изходящи\nopen = yes\n";
  // The opener: one that notes what it was given.
  fs::create_directories(dir.path() / "bin");
  const fs::path opener = dir.path() / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > " << dir.File("opened") << "\n";
  fs::permissions(opener, fs::perms::owner_all);
  EnvChanges env = Env();
  env["PATH"] = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  Background run({Docreg(), "launch"}, env);
  const std::string dialog = WaitForWindow(kCaption);
  ASSERT_FALSE(dialog.empty()) << run.Err();
  Type(dialog, dir.File("outgoing"), "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 0) << end.err;
  const std::string saved = dir.File("outgoing.xls");
  std::ifstream opened(dir.File("opened"));
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, saved);
  const auto sheet = testing_support::ReadBack(saved, false)["sheets"][0];
  EXPECT_EQ(sheet["cells"]["A1"]["value"], "Изходящи");
  EXPECT_TRUE(sheet["cells"].contains("A33"));
}

// Without a configuration the launcher says in a message box which file to write, and how.
TEST_F(Windows, TheLauncherExplainsAMissingConfiguration) {
  Background run({Docreg(), "launch"}, Env());
  const std::string box = WaitForWindow(kMessageBox);
  ASSERT_FALSE(box.empty()) << run.Err();
  Type(box, "", "Return");
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 1);
  EXPECT_THAT(end.err, HasSubstr("Write the file " + dir.File("config") + "/docreg/docreg.conf"));
  EXPECT_THAT(end.err, HasSubstr("registry = "));
}

// The windows' own texts follow the locale as docreg's messages do; the plug-in's dialog keeps
// its caption.
TEST_F(Windows, TheWindowsSpeakTheLocalesLanguage) {
  if (TestLocales().empty()) GTEST_SKIP() << kNoTestLocales;
  const struct {
    const char* locale;
    const char* program;  // the message boxes' heading
    const char* said;     // the start of the message, on standard error too
  } cases[] = {
      {"bg_BG.UTF-8", "Регистър на документите", "docreg не може да експортира от работния плот: "},
      {"en_US.UTF-8", "Document register", "docreg cannot export from the desktop: "},
  };
  for (const auto& c : cases) {
    EnvChanges env = Env();
    env["LC_ALL"] = c.locale;
    env = InLocale(env);
    Background run({Docreg(), "launch"}, env);
    const std::string box = WaitForWindow(c.program);
    ASSERT_FALSE(box.empty()) << c.locale << ": " << run.Err();
    Type(box, "", "Return");
    const Finished end = run.Wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_THAT(end.err, HasSubstr(c.said)) << c.locale;
  }
}

// A signal while a window waits ends the run at once: at the save dialog (nothing is written,
// the status is the signal's), and at a message box, which closes, with no message box after it.
TEST_F(Windows, ASignalEndsTheRunWhileAWindowWaits) {
  const struct {
    std::vector<std::string> args;
    const char* window;
  } cases[] = {
      {{Docreg(), "export", "--gui"}, kCaption},
      {{Docreg(), "export", "--gui", "--plugin", FAKE_PLUGIN, "--title",
        "message=Файлът не е записан\nraise=answered"},
       kMessageBox},
  };
  for (const auto& c : cases) {
    Background run(c.args, Env());
    ASSERT_FALSE(WaitForWindow(c.window).empty()) << run.Err();
    run.Signal(SIGTERM);
    const Finished end = run.Wait();
    EXPECT_EQ(end.status, 128 + SIGTERM) << c.window << ": " << end.err;
    EXPECT_TRUE(Find(kMessageBox).empty());
    for (const std::string& name : dir.List()) EXPECT_THAT(name, Not(HasSubstr(".xls")));
  }
}

}  // namespace
}  // namespace host_testing
