/*
 * Loads a plug-in library as a real shared object and calls its four exported functions through
 * LoadedPlugin. InitDLL sets an owner window, SaveData opens a dialog for that owner, and FreeDLL
 * sets it back to zero. None of the exports returns the owner, so the tests run an export and read
 * it from the newest dialog that ScriptedUi recorded. The last tests look at the library from
 * outside the process, with python3 for loading and nm for the exported names.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "export/excel.h"
#include "platform/com.h"
#include "platform/exceptions.h"
#include "platform/forms.h"
#include "platform/memdataset.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::AnsiString;
using testing_support::LoadedPlugin;

TEST(Plugin, GivesItsNameAtOneAddress) {
  LoadedPlugin plugin;
  const char* name = plugin.GetName();
  EXPECT_EQ(platform::AnsiToUtf8(name), "Запис на документи в XLS -Меридан");
  // The raw Windows-1251 bytes are spelled out, so this check does not lean on AnsiToUtf8 being
  // right.
  EXPECT_EQ(
      std::string(name),
      std::string("\xC7\xE0\xEF\xE8\xF1 \xED\xE0 \xE4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xE8 \xE2 XLS -"
                  "\xCC\xE5\xF0\xE8\xE4\xE0\xED"));
  plugin.InitDLL(5);
  // Both sides are const char*, so EXPECT_EQ compares the addresses and not the text.
  EXPECT_EQ(plugin.GetName(), name);
  plugin.FreeDLL();
  EXPECT_EQ(plugin.GetName(), name);
}

TEST(Plugin, OwnerWindowReachesTheDialog) {
  LoadedPlugin plugin;
  testing_support::ScriptedUi ui;  // cancels every dialog
  platform::TMemDataSet data({{"doc_id", platform::TFieldType::ftInteger}});
  // Starts non-empty so that the last check can tell that a cancelled export empties the result.
  AnsiString result = "previous";
  const auto owner_after = [&](auto&& step) {
    step();
    plugin.SaveData(&data, 0, nullptr, result);
    return ui.dialogs.back().owner;
  };
  EXPECT_EQ(owner_after([] {}), 0u);  // without InitDLL: no owner
  EXPECT_EQ(owner_after([&] { EXPECT_TRUE(plugin.InitDLL(0x4242)); }), 0x4242u);
  EXPECT_EQ(owner_after([&] { EXPECT_TRUE(plugin.InitDLL(0x4242)); }), 0x4242u);
  EXPECT_EQ(owner_after([&] { plugin.FreeDLL(); }), 0u);
  // The latest InitDLL wins, and a zero handle replaces the 7 instead of being ignored.
  EXPECT_EQ(owner_after([&] {
              plugin.InitDLL(7);
              plugin.InitDLL(0);
            }),
            0u);
  EXPECT_EQ(owner_after([&] { plugin.FreeDLL(); }), 0u);
  EXPECT_EQ(result, AnsiString());
}

// The owner that the dialog of `plugin`'s next export sees (the scripted dialog cancels).
platform::HWND DialogOwner(LoadedPlugin& plugin, testing_support::ScriptedUi& ui) {
  // One field and a cancelled dialog are enough here, as the dialog records its owner when it
  // opens. back() needs that dialog to exist, so the data set must not be null.
  platform::TMemDataSet data({{"doc_id", platform::TFieldType::ftInteger}});
  AnsiString result;
  plugin.SaveData(&data, 0, nullptr, result);
  return ui.dialogs.back().owner;
}

TEST(Plugin, OwnerWindowStartsAtZeroWithEveryLoad) {
  testing_support::ScriptedUi ui;
  {
    LoadedPlugin plugin;
    plugin.InitDLL(0x77);
    EXPECT_EQ(DialogOwner(plugin, ui), 0x77u);
  }  // unloaded without FreeDLL
  LoadedPlugin again;
  EXPECT_EQ(DialogOwner(again, ui), 0u);
}

TEST(Plugin, EachLoadedCopyOwnsItsWindowsAlone) {
  testing_support::TempDir dir;
  // The dynamic loader hands out the same image when one file is opened twice, so a second set of
  // globals needs a second file.
  const std::string copy = dir.File("KIVU_DRB_copy.so");
  std::filesystem::copy_file(testing_support::BuildDir() + "/KIVU_DRB.so", copy);
  testing_support::ScriptedUi ui;
  LoadedPlugin a;
  LoadedPlugin b(copy);
  a.InitDLL(0x55);
  EXPECT_EQ(DialogOwner(b, ui), 0u);
  b.InitDLL(0x66);
  EXPECT_EQ(DialogOwner(a, ui), 0x55u);
  b.FreeDLL();
  EXPECT_EQ(DialogOwner(a, ui), 0x55u);
  EXPECT_EQ(DialogOwner(b, ui), 0u);
  // The message box of a failed start is owned by the module that shows it.
  const auto previous = platform::RegisterClassFactory(
      excel::CLSID_Application, []() -> platform::ComPtr<platform::IUnknown> {
        // A failing Excel start is what brings SaveData to its message box.
        throw platform::EOleSysError("Server execution failed"_cp);
      });
  // With a file name as the answer the dialog no longer cancels, and the export gets as far as
  // starting Excel.
  ui.answer = AnsiString(dir.File("out.xls").c_str());
  platform::TMemDataSet data({{"doc_id", platform::TFieldType::ftInteger}});
  AnsiString result;
  for (LoadedPlugin* plugin : {&a, &b}) plugin->SaveData(&data, 0, nullptr, result);
  platform::RegisterClassFactory(excel::CLSID_Application, previous);
  // The order is that of the loop: a still has 0x55, b was freed and has none.
  EXPECT_EQ(ui.message_owners, (std::vector<platform::HWND>{0x55u, 0u}));
  a.FreeDLL();
  EXPECT_EQ(DialogOwner(a, ui), 0u);
  // The program that loaded them has an application object of its own, never touched.
  EXPECT_EQ(platform::Application().Handle(), 0u);
}

TEST(Plugin, NullDataSetChangesNothing) {
  LoadedPlugin plugin;
  testing_support::ScriptedUi ui;
  // Unlike a cancelled export, which empties the result, a null data set must leave it as it was.
  AnsiString result = "kept";
  plugin.SaveData(nullptr, 0, "x", result);
  EXPECT_EQ(result, AnsiString("kept"));
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_TRUE(ui.messages.empty());
}

// What a program that does not carry the runtime itself gets from the loader.
std::string LoadInFreshProcess(const std::string& library) {
  // The \n are real line breaks, which Python needs before try and except. The path travels as an
  // argument, inside single quotes, so it must not contain one itself.
  const std::string command =
      "/usr/bin/python3 -c 'import ctypes,sys\ntry: ctypes.CDLL(sys.argv[1]); print(\"loaded\")\n"
      "except OSError as e: print(e)' '" +
      library + "' 2>&1";
  // pclose as the deleter closes the pipe and waits for the child on every way out.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

TEST(Plugin, DoesNotLoadWithoutTheRuntimeBesideIt) {
  const std::string built = testing_support::BuildDir() + "/KIVU_DRB.so";
#ifndef DOCREG_SANITIZED  // a sanitized library loads only into a sanitized program
  EXPECT_EQ(LoadInFreshProcess(built), "loaded\n");
#endif
  testing_support::TempDir alone;
  std::filesystem::copy_file(built, alone.File("KIVU_DRB.so"));
  // The loader's message goes on around this text, so it is searched for and not compared whole.
  EXPECT_NE(LoadInFreshProcess(alone.File("KIVU_DRB.so"))
                .find("libdocrtl.so: cannot open shared object file"),
            std::string::npos);
}

TEST(Plugin, ExportsJustItsFourEntryPoints) {
  const std::string command =
      "nm -D --defined-only '" + testing_support::BuildDir() + "/KIVU_DRB.so'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    // A line reads "0000000000001139 T InitDLL\n": 27 characters, the last space at 18, so the
    // name starts at 19 and has 27 - 18 - 2 = 7 characters, without the line break.
    names.push_back(s.substr(s.find_last_of(' ') + 1, s.size() - s.find_last_of(' ') - 2));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FreeDLL", "GetName", "InitDLL", "SaveData"}));
}

}  // namespace
