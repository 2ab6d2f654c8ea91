#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "export/uDM.h"
#include "platform/cells.h"
#include "platform/exceptions.h"
#include "platform/memdataset.h"
#include "platform/messages.h"
#include "platform/sysutils.h"
#include "tests/support/excel_journal.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_dir.h"

namespace exporter {
namespace {

using platform::AnsiString;
using platform::TFieldType;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::Journal;

// Receives the run's hooks and writes them into the journal between the application's calls.
struct Hooks : platform::TObject {
  Journal* journal = nullptr;
  std::vector<int> rows_written;
  int rows_done = -1;
  bool fail_on_row = false;
  void RowWritten(const ComPtr<excel::Worksheet>&, std::int32_t row, platform::TDataSet*) {
    journal->calls.push_back("Hook.OnRowWritten(" + std::to_string(row) + ")");
    rows_written.push_back(row);
    if (fail_on_row) throw platform::EInvalidOperation("hook failed"_cp);
  }
  void RowsDone(const ComPtr<excel::Worksheet>&, std::int32_t row, platform::TDataSet*) {
    journal->calls.push_back("Hook.OnRowsDone(" + std::to_string(row) + ")");
    rows_done = row;
  }
};

class ExportRunTest : public ::testing::Test {
 protected:
  ExportRunTest() : server_(journal_) {
    hooks_.journal = &journal_;
    module_.OnRowWritten = TWorksheetRowEvent::Bind<&Hooks::RowWritten>(&hooks_);
    module_.OnRowsDone = TWorksheetRowEvent::Bind<&Hooks::RowsDone>(&hooks_);
    data_.AppendRecord({std::int64_t{1}, AnsiString("първи"_cp)});
    data_.AppendRecord({std::int64_t{2}, AnsiString("втори"_cp)});
    ui_.answer = AnsiString(file_.c_str());
  }

  void Run(const AnsiString& captions = "name=Име\r\nid=No"_cp) {
    module_.ExportDataSet(&data_, captions, "Заглавие"_cp, result_);
  }

  testing_support::TempDir dir_;
  const std::string file_ = dir_.File("out.xls");
  testing_support::ScriptedUi ui_;
  Journal journal_;
  testing_support::JournalServer server_;
  Hooks hooks_;
  platform::TMemDataSet data_{{{"id", TFieldType::ftInteger}, {"name", TFieldType::ftString}}};
  AnsiString result_ = "left over";
  TDM module_;
};

TEST_F(ExportRunTest, StepsComeInTheirOrder) {
  Run();
  const std::string saved = "Workbook.SaveAs(\"" + file_ + "\", 0, 0)";
  EXPECT_THAT(
      journal_.calls,
      ElementsAre("Application.Workbooks()", "Workbooks.Count()",  // the probe
                  "Application.SetDisplayAlerts(0, False)", "Application.SetVisible(0, False)",
                  "Application.Workbooks()", "Workbooks.Add(-4167, 0)", "Application.Workbooks()",
                  "Workbooks.Count()", "Application.Workbooks()", "Workbooks.Item(1)",
                  "Application.Worksheets()", "Worksheets.Item(1)", saved, "Workbook.Advise()",
                  // captions: name in A, id in B
                  "Worksheet.Range(\"A3\", \"A3\")", "Range(A3:A3).SetValue2(\"Име\")",
                  "Range(A3:A3).SetNumberFormat(\"@\")", "Range(A3:A3).SetColumnWidth(60)",
                  "Range(A3:A3).SetHorizontalAlignment(-4108)", "Range(A3:A3).Font()",
                  "Range(A3:A3).Font.SetBold(True)", "Worksheet.Range(\"A4\", \"A4\")",
                  "Range(A4:A4).EntireColumn()", "Range(A4:A4).EntireColumn.SetNumberFormat(\"@\")",
                  "Worksheet.Range(\"B3\", \"B3\")", "Range(B3:B3).SetValue2(\"No\")",
                  "Range(B3:B3).SetNumberFormat(\"@\")", "Range(B3:B3).SetColumnWidth(8)",
                  "Range(B3:B3).SetHorizontalAlignment(-4108)", "Range(B3:B3).Font()",
                  "Range(B3:B3).Font.SetBold(True)", "Worksheet.Range(\"B4\", \"B4\")",
                  "Range(B4:B4).EntireColumn()", "Range(B4:B4).EntireColumn.SetNumberFormat(\"@\")",
                  // the title over one column more than the data
                  "Worksheet.Range(\"A1\", \"C1\")", "Range(A1:C1).Merge(False)",
                  "Range(A1:C1).SetValue2(\"Заглавие\")", "Range(A1:C1).Font()",
                  "Range(A1:C1).Font.SetBold(True)", "Application.SetVisible(0, True)",
                  // three writes per record, then its hook
                  "Worksheet.Range(\"A4\", \"B4\")", "Range(A4:B4).SetValue2([\"първи\", \"1\"])",
                  "Range(A4:B4).SetWrapText(True)", "Range(A4:B4).SetRowHeight(19)",
                  "Hook.OnRowWritten(4)", "Worksheet.Range(\"A5\", \"B5\")",
                  "Range(A5:B5).SetValue2([\"втори\", \"2\"])", "Range(A5:B5).SetWrapText(True)",
                  "Range(A5:B5).SetRowHeight(19)", "Hook.OnRowWritten(5)", "Hook.OnRowsDone(6)",
                  // formatting of all columns, the save and the display
                  "Worksheet.Columns()", "Columns.Borders()", "Columns.Borders.SetWeight(2)",
                  "Worksheet.Columns()", "Columns.Borders()", "Columns.Borders.SetLineStyle(1)",
                  "Worksheet.Columns()", "Columns.SetVerticalAlignment(-4160)",
                  "Worksheet.Columns()", "Columns.AutoFit()", "Workbook.Save(0)",
                  "Application.SetVisible(0, True)", "Application.SetWindowState(0, -4137)"));
  EXPECT_EQ(result_, AnsiString());
  EXPECT_TRUE(data_.Eof());
  EXPECT_TRUE(std::filesystem::exists(file_));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(platform::AnsiToUtf8(ui_.dialogs[0].title), "Име на файл за запис");
  EXPECT_EQ(platform::AnsiToUtf8(ui_.dialogs[0].filter), "XLS- Файлове|*.xls");
  EXPECT_EQ(platform::AnsiToUtf8(ui_.dialogs[0].default_ext), "xls");
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ExportRunTest, DisplayTextIsReadTwicePerCell) {
  struct Counter : platform::TObject {
    int reads = 0;
    void Text(platform::TField*, AnsiString& text, bool) { text = platform::IntToStr(++reads); }
  } counter;
  data_.Fields(1).OnGetText = platform::TFieldGetTextEvent::Bind<&Counter::Text>(&counter);
  Run();
  EXPECT_EQ(counter.reads, 4);
  // The cell gets the first read of each row.
  EXPECT_EQ(journal_.Matching("Range(A4:B4).SetValue2").at(0),
            "Range(A4:B4).SetValue2([\"1\", \"1\"])");
  EXPECT_EQ(journal_.Matching("Range(A5:B5).SetValue2").at(0),
            "Range(A5:B5).SetValue2([\"3\", \"2\"])");
}

TEST_F(ExportRunTest, RowHeightCountsTheLongestTextInItsColumnsWidth) {
  struct Case {
    std::size_t name_length;
    const char* height;
  } cases[] = {{0, "19"}, {59, "19"}, {60, "38"}, {119, "38"}, {120, "57"}};
  for (const Case& c : cases) {
    platform::TMemDataSet data({{"name", TFieldType::ftString}});
    data.AppendRecord({AnsiString(c.name_length, 'x')});
    journal_.calls.clear();
    module_.ExportDataSet(&data, "name=N", "", result_);
    EXPECT_EQ(journal_.Matching("Range(A4:A4).SetRowHeight").at(0),
              std::string("Range(A4:A4).SetRowHeight(") + c.height + ")")
        << c.name_length;
  }
}

TEST_F(ExportRunTest, CancelledOrEmptyNameEndsQuietly) {
  for (const std::optional<AnsiString>& answer :
       {std::optional<AnsiString>(), std::optional<AnsiString>(" \t ")}) {
    data_.MoveTo(1);
    result_ = "left over";
    ui_.answer = answer;
    Run();
    EXPECT_EQ(result_, AnsiString());
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_EQ(data_.RecNo(), 1);
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_FALSE(testing_support::JournalServer::Running());  // the application was never started
  }
}

TEST_F(ExportRunTest, FailedProbeReplacesTheConnectionSilently) {
  journal_.FailCall("Workbooks.Count", 1);
  Run();
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(journal_.Count("Workbooks.Count"), 2);
  EXPECT_EQ(journal_.calls.back(), "Application.SetWindowState(0, -4137)");
}

TEST_F(ExportRunTest, ApplicationThatCannotBeShownOrHiddenIsReported) {
  for (const char* member : {"Application.SetDisplayAlerts", "Application.SetVisible"}) {
    journal_.calls.clear();
    ui_.messages.clear();
    journal_.FailCall(member, 1, "no display");
    EXPECT_NO_THROW(Run());
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], "Не може да стартира MS Excel\rno display");
    EXPECT_EQ(journal_.Count("Workbooks.Add"), 0) << member;
  }
}

TEST_F(ExportRunTest, ApplicationThatDoesNotStartIsReported) {
  testing_support::QuitRunningApplication();
  platform::RegisterClassFactory(excel::CLSID_Application,
                                 []() -> platform::ComPtr<platform::IUnknown> {
                                   throw platform::EOleSysError("Server execution failed"_cp);
                                 });
  EXPECT_NO_THROW(Run());
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0], "Не може да стартира MS Excel\rServer execution failed");
  EXPECT_EQ(result_, AnsiString());
}

TEST_F(ExportRunTest, FailedFirstSaveIsReportedAndTheRunGoesOn) {
  journal_.FailCall("Workbook.SaveAs", 1, "disk full");
  // The workbook never got a file, so the final save has nowhere to go and says so.
  EXPECT_THROW(Run(), platform::Exception);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0], "Грешка при запис MS Excel\rdisk full");
  EXPECT_THAT(hooks_.rows_written, ElementsAre(4, 5));
  EXPECT_EQ(hooks_.rows_done, 6);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(ExportRunTest, FailureInsideARowIsPassedOver) {
  journal_.FailCall("Range.SetWrapText", 1);  // the first record's wrap
  Run();
  EXPECT_THAT(hooks_.rows_written, ElementsAre(4, 5));
  EXPECT_EQ(journal_.Matching("Range(A4:B4).SetRowHeight").size(),
            0u);  // the rest of that row is skipped
  EXPECT_EQ(journal_.Matching("Range(A5:B5).SetRowHeight").size(), 1u);
  EXPECT_EQ(journal_.calls.back(), "Application.SetWindowState(0, -4137)");
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ExportRunTest, FieldWhoseTextFailsShowsTheErrorInItsOwnCell) {
  struct Failing : platform::TObject {
    void Text(platform::TField*, AnsiString&, bool) { throw platform::EDatabaseError("boom"_cp); }
  } failing;
  data_.Fields(0).OnGetText = platform::TFieldGetTextEvent::Bind<&Failing::Text>(&failing);
  // The host is told of each failed read, with its cell; the run itself says nothing.
  struct Cells : platform::CellListener {
    std::vector<std::string> failed;
    void CellTextFailed(std::int32_t row, std::int32_t column,
                        platform::AnsiStringView message) noexcept override {
      failed.push_back(std::to_string(row) + "," + std::to_string(column) + " " +
                       platform::AnsiToUtf8(message));
    }
    void CellTextCut(std::int32_t, std::int32_t, std::size_t, std::size_t) noexcept override {}
  } cells;
  platform::CellListener* const previous = platform::SetCellListener(&cells);
  Run();
  platform::SetCellListener(previous);
  // "Грешка: boom" is 12 characters in a column 8 wide: two lines.
  EXPECT_THAT(journal_.Matching("Range(A4:B4)."),
              ElementsAre("Range(A4:B4).SetValue2([\"първи\", \"Грешка: boom\"])",
                          "Range(A4:B4).SetWrapText(True)", "Range(A4:B4).SetRowHeight(38)"));
  EXPECT_THAT(cells.failed, ElementsAre("4,2 boom", "4,2 boom", "5,2 boom", "5,2 boom"));
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ExportRunTest, HookErrorEndsTheRunBeforeTheFinalFormatting) {
  hooks_.fail_on_row = true;
  EXPECT_THROW(Run(), platform::EInvalidOperation);
  EXPECT_THAT(hooks_.rows_written, ElementsAre(4));
  EXPECT_EQ(journal_.Count("Workbook.Save"), 0);
  EXPECT_EQ(journal_.Count("Worksheet.Columns"), 0);
}

TEST_F(ExportRunTest, UserClosingTheWorkbookWhileRowsAreWrittenSavesWhatIsThere) {
  // Captions and title take three value writes; the fifth is the second record's row.
  journal_.BeforeCall("Range.SetValue2", 5, [] { platform::PostUserClose(); });
  EXPECT_THROW(Run(), platform::Exception);  // the run goes on into a closed workbook
  EXPECT_THAT(journal_.calls, testing::Contains("Event.BeforeClose"));
  const auto close = std::find(journal_.calls.begin(), journal_.calls.end(), "Event.BeforeClose");
  EXPECT_THAT(std::vector<std::string>(close + 1, close + 5),
              ElementsAre("Workbook.Unadvise()", "Application.SetVisible(0, False)",
                          "Workbook.Save(0)", "Workbook.Close(True, 0)"));
  EXPECT_EQ(*(close + 5), "Event.BeforeClose done, Cancel=0");
  EXPECT_THAT(hooks_.rows_written, ElementsAre(4, 5));
  const auto app = testing_support::JournalServer::Running();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->Visible(0));
  EXPECT_EQ(app->Workbooks()->Count(), 0);
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(ExportRunTest, EmptyDataSetStillGetsItsFrame) {
  platform::TMemDataSet empty({{"id", TFieldType::ftInteger}});
  module_.ExportDataSet(&empty, "id=No", "T", result_);
  EXPECT_TRUE(hooks_.rows_written.empty());
  EXPECT_EQ(hooks_.rows_done, 4);
  EXPECT_EQ(journal_.calls.back(), "Application.SetWindowState(0, -4137)");
}

TEST_F(ExportRunTest, CaptionListThatSelectsNothing) {
  Run("nothing=here\r\n id=blank in front");
  EXPECT_EQ(journal_.Matching("Worksheet.Range(\"A1\"").at(0), "Worksheet.Range(\"A1\", \"A1\")");
  EXPECT_EQ(journal_.Count("Range.SetNumberFormat"), 0);
  EXPECT_EQ(journal_.Count("Range.SetWrapText"), 0);  // no data cell is written
  EXPECT_THAT(hooks_.rows_written, ElementsAre(4, 5));
  EXPECT_EQ(hooks_.rows_done, 6);
}

TEST_F(ExportRunTest, EmptyCaptionListExportsEveryFieldUnderItsName) {
  Run("");
  EXPECT_THAT(journal_.Matching("Range(A3:A3).SetValue2"),
              ElementsAre("Range(A3:A3).SetValue2(\"id\")"));
  EXPECT_THAT(journal_.Matching("Range(B3:B3).SetValue2"),
              ElementsAre("Range(B3:B3).SetValue2(\"name\")"));
  EXPECT_EQ(journal_.Matching("Range(A4:B4).SetValue2").at(0),
            "Range(A4:B4).SetValue2([\"1\", \"първи\"])");
}

TEST_F(ExportRunTest, FieldNamedTwiceGivesTwoColumns) {
  Run("name=One\r\nname=Two");
  EXPECT_EQ(journal_.Matching("Range(A4:B4).SetValue2").at(0),
            "Range(A4:B4).SetValue2([\"първи\", \"първи\"])");
}

TEST_F(ExportRunTest, RunningApplicationGetsTheNewWorkbookAsItsLast) {
  excel::ComPtr<excel::Application> app = platform::QueryInterface<excel::Application>(
      platform::CreateComObject(excel::CLSID_Application));
  const auto users = app->Workbooks()->Add(excel::xlWBATWorksheet, 0);
  app->SetVisible(0, true);
  journal_.calls.clear();
  Run();
  EXPECT_EQ(app->Workbooks()->Count(), 2);
  EXPECT_THAT(journal_.calls, testing::Contains("Workbooks.Item(2)"));
  EXPECT_EQ(platform::WideToUtf8(app->Workbooks()->Item(1)->Name()),
            platform::WideToUtf8(users->Name()));
  EXPECT_EQ(platform::WideToUtf8(app->Workbooks()->Item(2)->FullName(0)), file_);
}

}  // namespace
}  // namespace exporter
