// Workbooks and the application: the collection and the workbook in front, names and files,
// closing, and what the objects of a closed workbook do.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "tests/sheets/engine_fixture.h"
#include "tests/support/temp_dir.h"

namespace sheets_test {
namespace {

using platform::EOleException;
using platform::Utf8ToWide;

using WorkbookTest = EngineTest;

// The workbook that the fixture opened is Book1, so the one added here is the second. Position,
// name, and which workbook is in front are checked as each is added and closed.
TEST_F(WorkbookTest, AddedWorkbookIsActiveAndLast) {
  const auto books = app->Workbooks();
  EXPECT_EQ(books->Count(), 1);
  EXPECT_EQ(book->Name(), u"Book1");
  EXPECT_EQ(book->FullName(0), u"Book1");
  const auto second = books->Add(excel::xlWBATWorksheet, 0);
  EXPECT_EQ(books->Count(), 2);
  EXPECT_EQ(second->Name(), u"Book2");
  EXPECT_TRUE(books->Item(2) == second);
  // Names are matched without regard to case: book1 finds Book1, as SHEET1 finds Sheet1 below.
  EXPECT_TRUE(books->Item(u"book1") == book);
  EXPECT_TRUE(app->ActiveWorkbook() == second);

  // The application's worksheets are those of the workbook in front.
  const auto front = app->Worksheets()->Item(u"SHEET1");
  EXPECT_EQ(front->Name(), u"Sheet1");
  front->Range(u"A1", u"A1")->SetValue2(Text("in front"));
  // The text written through the application's worksheets must land in Book2 alone. Both workbooks
  // have a Sheet1, so only the models tell which one was reached.
  EXPECT_EQ(sheets::ModelOf(second).texts.size(), 1u);
  EXPECT_EQ(sheets::ModelOf(book).texts.size(), 0u);

  // Closing the one in front brings the one before it forward.
  second->Close(false, 0);
  EXPECT_EQ(books->Count(), 1);
  EXPECT_TRUE(app->ActiveWorkbook() == book);
  book->Close(false, 0);
  EXPECT_FALSE(app->ActiveWorkbook());
  EXPECT_THROW(app->Worksheets(), EOleException);
  // The count is back to 0 here, yet the new workbook is Book3: the number comes from how many
  // were added, not from how many are open.
  EXPECT_EQ(books->Add(OleVariant(), 0)->Name(), u"Book3") << "numbers are not reused";
}

TEST_F(WorkbookTest, CollectionsRaiseForWhatTheyDoNotHold) {
  const auto books = app->Workbooks();
  const auto sheets = book->Worksheets();
  EXPECT_EQ(sheets->Count(), 1);
  // Each call is wrapped in a function so that nothing runs until the loop, where its label names
  // the one that failed to raise. Positions start at 1, so with a single workbook 0 and 2 are the
  // nearest ones outside the range.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"workbook 0", [&] { books->Item(0); }},
      {"workbook 2", [&] { books->Item(2); }},
      {"workbook by unknown name", [&] { books->Item(u"Book9"); }},
      {"chart template", [&] { books->Add(-4109, 0); }},
      {"template file", [&] { books->Add(u"report.xlt", 0); }},
      {"sheet 2", [&] { sheets->Item(2); }},
      {"sheet by unknown name", [&] { sheets->Item(u"Sheet2"); }},
      {"unknown cookie", [&] { book->Unadvise(7); }},
      {"no sink", [&] { book->Advise({}); }},
      {"window state", [&] { app->SetWindowState(0, 3); }},
  };
  for (const auto& [what, call] : calls) EXPECT_THROW(call(), EOleException) << what;
  // The two refused Add calls must not leave a workbook behind in the collection.
  EXPECT_EQ(books->Count(), 1);
}

TEST_F(WorkbookTest, ObjectsOfAClosedWorkbookRaise) {
  // These objects have to be taken while the workbook is open, because the getters that return
  // them raise once it is closed.
  const auto range = Range("A1", "B2");
  const auto font = range->Font();
  const auto interior = range->Interior();
  const auto borders = range->Borders();
  const auto sheets = book->Worksheets();
  range->SetValue2(Text("before"));
  book->Close(false, 0);

  const std::pair<const char*, std::function<void()>> calls[] = {
      {"Range.SetValue2", [&] { range->SetValue2(Text("after")); }},
      {"Range.Value2", [&] { range->Value2(); }},
      {"Range.EntireColumn", [&] { range->EntireColumn(); }},
      {"Range.Font", [&] { range->Font(); }},
      {"Worksheet.Columns", [&] { sheet->Columns(); }},
      {"Font.SetBold", [&] { font->SetBold(true); }},
      {"Interior.Color", [&] { interior->Color(); }},
      {"Borders.SetWeight", [&] { borders->SetWeight(excel::xlThin); }},
      {"Worksheet.Range", [&] { sheet->Range(u"A1", u"A1"); }},
      {"Worksheet.Name", [&] { sheet->Name(); }},
      {"Worksheets.Count", [&] { sheets->Count(); }},
      {"Workbook.Name", [&] { book->Name(); }},
      {"Workbook.Saved", [&] { book->Saved(0); }},
      {"Workbook.Worksheets", [&] { book->Worksheets(); }},
      {"Workbook.Save", [&] { book->Save(0); }},
      {"Workbook.SaveAs", [&] { book->SaveAs(u"/tmp/closed.xls", 0, 0); }},
      {"Workbook.Close", [&] { book->Close(true, 0); }},
      {"Workbook.Advise", [&] { book->Advise({}); }},
  };
  // The message is compared too, so the exception is caught by hand: an EOleException raised for
  // some other reason would not count as the closed-workbook error.
  for (const auto& [what, call] : calls) {
    try {
      call();
      ADD_FAILURE() << what << " did not raise";
    } catch (const EOleException& e) {
      EXPECT_STREQ(e.what(), "The workbook has been closed") << what;
    }
  }
  // SaveAs and Close(true) were among the calls above, so an empty list shows that they raised
  // before anything reached the writer.
  EXPECT_TRUE(Writer().paths.empty());
  EXPECT_THROW(sheets::ModelOf(book), EOleException);

  // After the application has quit too, its objects still raise rather than touch freed memory.
  app->Quit();
  EXPECT_THROW(app->Workbooks(), EOleException);
  EXPECT_THROW(range->Value2(), EOleException);
}

TEST_F(WorkbookTest, SaveBeforeSaveAsRaisesAndWritesNothing) {
  Range("A1")->SetValue2(Text("x"));
  // The workbook has a name, Book1, but no file yet, so Save has nowhere to write. The change
  // stays pending and Saved remains false.
  EXPECT_THROW(book->Save(0), EOleException);
  EXPECT_TRUE(Writer().paths.empty());
  EXPECT_FALSE(book->Saved(0));
}

TEST_F(WorkbookTest, SaveAsMakesThePathTheWorkbooksFile) {
  const testing_support::TempDir dir;
  const std::string path = dir.File("register.xls");
  EXPECT_TRUE(book->Saved(0)) << "a new workbook has nothing to save";
  Range("A1")->SetValue2(Text("x"));
  EXPECT_FALSE(book->Saved(0));

  book->SaveAs(Utf8ToWide(path), 0, 0);
  EXPECT_EQ(book->FullName(0), Utf8ToWide(path));
  EXPECT_EQ(book->Name(), u"register.xls");
  EXPECT_TRUE(book->Saved(0));

  // Formatting counts as a change just as a value does: making a cell bold is enough to turn Saved
  // false.
  Range("A2")->Font()->SetBold(true);
  EXPECT_FALSE(book->Saved(0));
  book->Save(0);
  EXPECT_TRUE(book->Saved(0));
  // The path appears twice, once for SaveAs and once for Save, which reuses the file that SaveAs
  // set.
  EXPECT_EQ(Writer().paths, (std::vector<std::string>{path, path}));

  // A save that fails changes neither the file name nor the state.
  Range("A3")->SetValue2(Text("y"));
  Writer().fail = true;
  EXPECT_THROW(book->SaveAs(Utf8ToWide(dir.File("other.xlsx")), 0, 0), EOleException);
  EXPECT_THROW(book->Save(0), EOleException);
  EXPECT_EQ(book->FullName(0), Utf8ToWide(path));
  EXPECT_FALSE(book->Saved(0));
  EXPECT_THROW(book->SaveAs(u"", 0, 0), EOleException);

  // A name without a folder is taken in the current one.
  Writer().fail = false;
  // The current folder belongs to the whole process, so it is put back before the check. FullName
  // still gives the temporary folder afterwards, which shows that the path was made absolute
  // during SaveAs and not when it is read.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  book->SaveAs(u"relative.xlsx", 0, 0);
  std::filesystem::current_path(previous);
  EXPECT_EQ(book->FullName(0), Utf8ToWide(dir.File("relative.xlsx")));
}

TEST_F(WorkbookTest, CloseSavesOnlyWhenAskedAndTheWorkbookHasAFile) {
  Range("A1")->SetValue2(Text("never saved"));
  // Without a file, a close that asks for saving neither raises nor writes, unlike Save; the text
  // is dropped with the workbook.
  book->Close(true, 0);
  EXPECT_TRUE(Writer().paths.empty());

  NewBook();
  book->SaveAs(u"/tmp/kept.xls", 0, 0);
  Range("A1")->SetValue2(Text("changed"));
  Writer().fail = true;
  EXPECT_THROW(book->Close(true, 0), EOleException);
  EXPECT_EQ(app->Workbooks()->Count(), 1) << "a failed save keeps the workbook open";
  Writer().fail = false;
  book->Close(true, 0);
  // One entry comes from SaveAs and one from the second Close. The failed Close added none.
  EXPECT_EQ(Writer().paths, (std::vector<std::string>{"/tmp/kept.xls", "/tmp/kept.xls"}));

  NewBook();
  book->SaveAs(u"/tmp/dropped.xls", 0, 0);
  Range("A1")->SetValue2(Text("changed"));
  book->Close(false, 0);
  // The third path is the SaveAs of dropped.xls; closing without saving adds no fourth.
  EXPECT_EQ(Writer().paths.size(), 3u);
  EXPECT_EQ(app->Workbooks()->Count(), 0);
}

TEST_F(WorkbookTest, ApplicationKeepsItsStateAndQuitEndsIt) {
  EXPECT_TRUE(app->DisplayAlerts(0));
  EXPECT_FALSE(app->Visible(0));
  EXPECT_EQ(app->WindowState(0), excel::xlNormal);
  app->SetDisplayAlerts(0, false);
  app->SetVisible(0, true);
  app->SetWindowState(0, excel::xlMaximized);
  EXPECT_FALSE(app->DisplayAlerts(0));
  EXPECT_TRUE(app->Visible(0));
  EXPECT_EQ(app->WindowState(0), excel::xlMaximized);
  // While an application is running, StartApplication hands back that same object instead of
  // making another.
  EXPECT_TRUE(sheets::StartApplication() == app) << "one application per process";

  app->Quit();
  EXPECT_FALSE(platform::GetActiveObject(excel::CLSID_Application));
  EXPECT_THROW(book->Name(), EOleException) << "its workbooks closed";
  EXPECT_THROW(app->Visible(0), EOleException);
  EXPECT_THROW(app->Quit(), EOleException);

  const auto next = sheets::StartApplication();
  EXPECT_FALSE(next == app);
  EXPECT_EQ(next->Workbooks()->Count(), 0);
  EXPECT_TRUE(next->Visible(0) == false);
  // A new application starts with default state and its own numbering, so its first workbook is
  // Book1 again.
  EXPECT_EQ(next->Workbooks()->Add(excel::xlWBATWorksheet, 0)->Name(), u"Book1");
}

TEST_F(WorkbookTest, WorkbooksCloseWithAnApplicationThatEndsWithoutQuit) {
  // Taken out of the table of running objects and let go of by every client, the application
  // ends; a workbook a client still holds is closed, not left pointing at it.
  platform::RegisterActiveObject(excel::CLSID_Application, {});
  // The table entry is already emptied, so this drops the last reference. The workbook still held
  // must not keep the application alive, or the calls below would succeed.
  app.reset();
  EXPECT_THROW(book->Close(false, 0), EOleException);
  EXPECT_THROW(Range("A1"), EOleException);
  EXPECT_FALSE(sheets::StartApplication() == nullptr);
}

}  // namespace
}  // namespace sheets_test
