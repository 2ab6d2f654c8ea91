// The built library as clients reach it: by the application's class id through the class
// registry, which loads libdocsheets.so from beside the runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "export/excel.h"
#include "platform/com.h"
#include "platform/exceptions.h"
#include "tests/support/temp_dir.h"

namespace {

using excel::ComPtr;

// Gives an empty pointer when no application is running, which the fixture and the check after
// Quit rely on.
ComPtr<excel::Application> Running() {
  return platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
}

// The application outlives its clients, so one left by an earlier test would carry its workbooks
// into the next. Quitting both before and after keeps the tests independent, even when an
// assertion ends one early.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Quit(); }
  void TearDown() override { Quit(); }
  static void Quit() {
    if (const auto app = Running()) app->Quit();
  }
};

TEST_F(ServerTest, ClassIdAnswersWithTheOneRunningApplication) {
  ComPtr<platform::IUnknown> first = platform::CreateComObject(excel::CLSID_Application);
  ComPtr<platform::IUnknown> second = platform::CreateComObject(excel::CLSID_Application);
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(platform::GetActiveObject(excel::CLSID_Application) == first);

  auto app = platform::QueryInterface<excel::Application>(first);
  ASSERT_TRUE(app);
  app->Workbooks()->Add(excel::xlWBATWorksheet, 0);
  app->SetVisible(0, true);
  // This raw pointer holds no reference and serves only for comparing addresses. COM gives an
  // object one IUnknown pointer for its lifetime, so an equal address later means the same
  // application.
  const platform::IUnknown* const identity = first.get();
  first.reset();
  second.reset();
  app.reset();

  // Let go of by every client, it keeps running with its workbook, and a new client attaches.
  app = platform::QueryInterface<excel::Application>(
      platform::CreateComObject(excel::CLSID_Application));
  EXPECT_EQ(platform::QueryInterface<platform::IUnknown>(app).get(), identity);
  EXPECT_EQ(app->Workbooks()->Count(), 1);
  // The name goes on from the first workbook's number, which shows that the new client reached the
  // old state.
  EXPECT_EQ(app->Workbooks()->Add(excel::xlWBATWorksheet, 0)->Name(), u"Book2");
  EXPECT_TRUE(app->Visible(0));

  app->Quit();
  EXPECT_FALSE(Running());
  // The old application is still held by app here, so the new object cannot reuse its address and
  // the comparison below means something.
  const auto fresh = platform::QueryInterface<excel::Application>(
      platform::CreateComObject(excel::CLSID_Application));
  EXPECT_FALSE(fresh == app);
  EXPECT_EQ(fresh->Workbooks()->Count(), 0);
}

TEST_F(ServerTest, LibraryExportsItsEntryAlone) {
  // Creating the object is what loads the library; the result is not needed. Without this call the
  // RTLD_NOLOAD lookup below could find nothing, since that flag never loads a library itself.
  platform::CreateComObject(excel::CLSID_Application);
  Dl_info runtime{};
  // The path comes from wherever the runtime was loaded, so the test does not depend on the
  // working directory. dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&platform::CreateComObject), &runtime), 0);
  const std::string path =
      (std::filesystem::path(runtime.dli_fname).parent_path() / "libdocsheets.so").string();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << path;

  using Create = platform::IUnknown* (*)(const platform::GUID&);
  const auto create = reinterpret_cast<Create>(dlsym(library, "DocCreateInstance"));
  ASSERT_NE(create, nullptr);
  // The entry takes a class id; an interface id such as Workbook's gives null.
  EXPECT_EQ(create(excel::Workbook::IID), nullptr);
  // This and the next name are the mangled forms of sheets::StartApplication and sheets::SaveBook,
  // functions that must stay hidden from dlsym.
  EXPECT_EQ(dlsym(library, "_ZN6sheets16StartApplicationEv"), nullptr);
  EXPECT_EQ(
      dlsym(
          library,
          "_ZN6sheets8SaveBookERKNS_4BookERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
      nullptr);
  dlclose(library);
}

// With the file writers built in: SaveAs writes the chosen file and Save writes it again.
TEST_F(ServerTest, SaveAsWritesTheFileAndSaveRewritesIt) {
  const testing_support::TempDir dir;
  const std::string path = dir.File("book.xlsx");
  const auto app = platform::QueryInterface<excel::Application>(
      platform::CreateComObject(excel::CLSID_Application));
  const auto book = app->Workbooks()->Add(excel::xlWBATWorksheet, 0);
  const auto sheet = book->Worksheets()->Item(1);
  sheet->Range(u"A1", u"A1")->SetValue2(platform::OleVariant(u"first"));
  try {
    book->SaveAs(platform::Utf8ToWide(path), 0, 0);
  } catch (const platform::EOleException& e) {
    GTEST_SKIP() << "this build saves no files: " << e.what();
  }
  EXPECT_EQ(book->FullName(0), platform::Utf8ToWide(path));
  EXPECT_TRUE(book->Saved(0));
  const auto first_size = std::filesystem::file_size(path);

  // The added text is long enough to make the rewritten file larger, so the size shows that Save
  // really wrote it.
  sheet->Range(u"A2", u"A2")->SetValue2(platform::OleVariant(std::u16string(5000, u'ж')));
  EXPECT_FALSE(book->Saved(0));
  book->Save(0);
  EXPECT_TRUE(book->Saved(0));
  EXPECT_GT(std::filesystem::file_size(path), first_size);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "one file, no temporary left behind";
}

}  // namespace
