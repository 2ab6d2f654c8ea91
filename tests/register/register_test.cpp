/*
 * Runs register exports against the scripted host and reads the results back, mostly from the
 * sheet in the running application. A test builds documents, passes them to Export and checks
 * cells: the title is in row 1, the captions in row 3, documents start at row 4 and the legend
 * follows them. Overdue states depend on the fixture's clock, 5 March 2024 at 10:00. The caption
 * list and the driver's counters are checked directly on the drb code.
 */
#include <gmock/gmock.h>

#include "register/rbDxlsExp.h"
#include "tests/register/register_fixture.h"
#include "tests/support/read_back.h"

namespace testing_support {
namespace {

using testing::ElementsAre;

// Colours have red in the lowest byte and blue in the highest, so 0x0000FF is red and 0xFF0000 is
// blue.
constexpr std::int32_t kBlack = 0, kRed = 0x0000FF, kGreen = 0x00FF00, kSilver = 0xC0C0C0,
                       kWhite = 0xFFFFFF, kBlue = 0xFF0000;

Document Doc(std::int64_t id) {
  Document d;
  d.id = id;
  return d;
}

// The size counts code-page bytes, one for each Cyrillic letter, while the literal below is UTF-8.
// doc_dtClose has no line: it feeds the row colouring and gets no column.
TEST(RegisterCaptions, ListIsTheEditionsNineLines) {
  EXPECT_EQ(drb::kCaptionList.size(), 192u);
  EXPECT_EQ(platform::AnsiToUtf8(drb::kCaptionList),
            "doc_id=номер по ред\r\ndoc_idtxt=Номер\r\ndoc_dtzav=От Дата\r\ncfrom=Кореспондент\r\n"
            "cor_city=Нас. място\r\ndoc_about=Относно\r\nres_Request=Заявил "
            "документа\r\ndoc_dtEnd=Срок\r\n"
            "Regind_txt=Неизпълнени задачи");
}

TEST_F(RegisterTest, NineColumnsUnderTheirCaptions) {
  auto data = DataSet({Doc(1)});
  Export(*data);
  std::vector<std::string> captions;
  for (const char* c : {"A3", "B3", "C3", "D3", "E3", "F3", "G3", "H3", "I3", "J3"})
    captions.push_back(Text(c));
  EXPECT_THAT(captions,
              ElementsAre("номер по ред", "Номер", "От Дата", "Кореспондент", "Нас. място",
                          "Относно", "Заявил документа", "Срок", "Неизпълнени задачи", ""));
  EXPECT_EQ(Text("A1"), "Регистър");
  std::vector<std::string> row;
  for (const char* c : {"A4", "B4", "C4", "D4", "E4", "F4", "G4", "H4", "I4"})
    row.push_back(Text(c));
  EXPECT_THAT(row, ElementsAre("1", "РД-01-1", "10.01.2024", "Община Пловдив", "гр. Пловдив",
                               "Искане за ремонт", "Иван Петров", "20.03.2024", ""));
  // A successful run clears the result text, leaves the dataset past its last record and leaves no
  // disable count behind.
  EXPECT_EQ(result_, AnsiString());
  EXPECT_TRUE(data->Eof());
  EXPECT_EQ(data->DisabledCount(), 0);
}

// An empty date becomes six dashes. The subject looks like a date but comes from a text field, so
// it must not be reformatted to 02.01.2024.
TEST_F(RegisterTest, EmptyDatesShowDashesAndSubjectsTheirPlainValue) {
  Document d = Doc(1);
  d.dated = std::monostate{};
  d.about = AnsiString("2024-01-02");
  auto data = DataSet({d});
  Export(*data);
  EXPECT_EQ(Text("C4"), "------");
  EXPECT_EQ(Text("F4"), "2024-01-02");
}

// The first column shows a running number in place of doc_id. It advances as a row is coloured,
// and colouring needs doc_dtClose: with that field ids 10, 20, 30 give 1, 2, 3; without it the
// number stays at 1.
TEST_F(RegisterTest, SequenceNumbersCountUpOnlyWithColouring) {
  auto colored = DataSet({Doc(10), Doc(20), Doc(30)});
  Export(*colored);
  EXPECT_EQ(Text("A4") + Text("A5") + Text("A6"), "123");

  std::vector<platform::TFieldDef> no_close = kRegisterFields;
  no_close.erase(no_close.begin() + 8);  // doc_dtClose
  auto plain = DataSet({Doc(10), Doc(20), Doc(30)}, no_close);
  Export(*plain);
  EXPECT_EQ(Text("A4") + Text("A5") + Text("A6"), "111");
  EXPECT_EQ(Text("H4"), "20.03.2024");  // the nine columns all the same
  EXPECT_NE(Fill("A4"), kSilver);
  EXPECT_EQ(Text("B8"), "Легенда");  // the legend comes all the same
}

// An open document is compared with today by whole days: due 5 March 00:00 is still in time at
// 10:00, due 4 March 23:59 is overdue. A closed one is compared by exact time, so closing at 10:00
// against a deadline of 00:00 that day is late. A missing deadline counts as overdue in both
// states. Fill tells open from closed, text colour tells overdue.
TEST_F(RegisterTest, RowsAreColouredByDeadlineState) {
  struct Case {
    const char* what;
    TValue deadline, closed;
    std::int32_t fill, text;
  } cases[] = {
      {"open, due today at midnight", At(2024, 3, 5), {}, kSilver, kBlack},
      {"open, due later today", At(2024, 3, 5, 23), {}, kSilver, kBlack},
      {"open, due yesterday 23:59", At(2024, 3, 4, 23, 59), {}, kSilver, kRed},
      {"open, no deadline", {}, {}, kSilver, kRed},
      {"closed at the deadline exactly", At(2024, 2, 1, 12), At(2024, 2, 1, 12), kGreen, kBlack},
      {"closed before the deadline", At(2024, 2, 1), At(2024, 1, 20, 9), kGreen, kBlack},
      {"closed on the deadline day, later", At(2024, 2, 1), At(2024, 2, 1, 10), kGreen, kRed},
      {"closed a day late", At(2024, 2, 1), At(2024, 2, 2), kGreen, kRed},
      {"closed, no deadline", {}, At(2024, 2, 2), kGreen, kRed},
  };
  std::vector<Document> documents;
  for (const Case& c : cases) {
    Document d = Doc(static_cast<std::int64_t>(documents.size() + 1));
    d.deadline = c.deadline;
    d.closed = c.closed;
    documents.push_back(d);
  }
  auto data = DataSet(documents);
  Export(*data);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string row = std::to_string(4 + i);
    for (const char* column : {"A", "E", "I", "J"}) {
      EXPECT_EQ(Fill(column + row), c.fill) << c.what << " " << column;
      EXPECT_EQ(FontColor(column + row), c.text) << c.what << " " << column;
    }
    EXPECT_EQ(Text("J" + row), c.text == kRed ? "Просрочен" : "") << c.what;
    EXPECT_EQ(Text("A" + row), std::to_string(i + 1)) << c.what;
  }
}

// Each task gives a numbered line ending in \r. "T" marks [A]; "t", "T " and an empty mark give [
// ]. In a task's text the first \n becomes a space and other breaks stay, so "x\r\ny" turns into
// "x\r y".
TEST_F(RegisterTest, OpenTasksOneLineEach) {
  service_.tasks[1] = {};
  service_.tasks[2] = {{AnsiString("Мария"_cp), At(2024, 3, 1, 9, 30),
                        AnsiString("Да се провери"_cp), At(2024, 3, 5), AnsiString("T")}};
  service_.tasks[3] = {
      {AnsiString("А"_cp), At(2024, 2, 1), AnsiString("ред\nвтори\nтрети"_cp),
       At(2024, 3, 4, 23, 59), AnsiString("t")},
      {AnsiString("Б"_cp), std::monostate{}, AnsiString("x\r\ny"), std::monostate{},
       AnsiString("T ")},
      {AnsiString("В"_cp), At(1999, 12, 31), std::monostate{}, At(2024, 3, 5, 18),
       std::monostate{}},
  };
  auto data = DataSet({Doc(1), Doc(2), Doc(3)});
  Export(*data);
  EXPECT_EQ(Text("I4"), "");
  EXPECT_EQ(Text("I5"), "1  В срок     [A] 01.03.24 към Мария : Да се провери\r");
  // An empty request date prints as 30.12.99, the zero day of TDateTime in 1899, while 31.12.99 in
  // the third line is a real date in 1999. An empty due date counts as overdue; due today at 18:00
  // is in time.
  EXPECT_EQ(Text("I6"),
            "1  Просрочена [ ] 01.02.24 към А : ред втори\nтрети\r"
            "2  Просрочена [ ] 30.12.99 към Б : x\r y\r"
            "3  В срок     [ ] 31.12.99 към В : \r");
}

// Each document's query runs twice in a row, hence six closes for three documents. The negative id
// shows that the sign reaches the SQL unchanged.
TEST_F(RegisterTest, TwoQueriesPerDocumentEachClosed) {
  auto data = DataSet({Doc(5), Doc(-7), Doc(12)});
  Export(*data);
  std::vector<std::string> expected;
  for (const char* id : {"5", "5", "-7", "-7", "12", "12"})
    expected.push_back(std::string(kTasksSqlHead).append(id).append(kTasksSqlTail));
  EXPECT_EQ(service_.sql, expected);
  EXPECT_EQ(service_.closes, 6);
}

TEST_F(RegisterTest, IdentifierThatIsNoWholeNumberNeverReachesTheQuery) {
  Document bad = Doc(0);
  bad.id = AnsiString("5) or (1=1");
  Document blank = Doc(0);
  blank.id = std::monostate{};
  // The id column is retyped as text so that it can hold a value that is no number. For the first
  // two documents the conversion fails before a query is opened; the message lands in the tasks
  // cell and the export goes on to document 9.
  std::vector<platform::TFieldDef> text_id = kRegisterFields;
  text_id[0].type = TFieldType::ftString;
  auto data = DataSet({bad, blank, Doc(9)}, text_id);
  Export(*data);
  EXPECT_EQ(service_.sql, (std::vector<std::string>{kTasksSqlHead + "9" + kTasksSqlTail,
                                                    kTasksSqlHead + "9" + kTasksSqlTail}));
  EXPECT_EQ(Text("I4"), "Грешка: '5) or (1=1' is not a valid integer value");
  EXPECT_EQ(Text("I5"), "Грешка: '' is not a valid integer value");
  EXPECT_EQ(Text("B4"), "РД-01-1");  // the document's other cells keep their texts
}

TEST_F(RegisterTest, MissingOrSilentQueryServiceShowsInTheCell) {
  auto data = DataSet({Doc(1)});
  data->SetTag(nullptr);
  Export(*data);
  EXPECT_EQ(Text("I4"), "Грешка: The dataset has no query service for the open tasks");

  data->SetTag(&service_);
  service_.answer_nothing = true;
  Export(*data);
  EXPECT_EQ(Text("I4"), "Грешка: The query service returned no result for the open tasks");
  // Both closes belong to the second export, as the first had no service to call. A query that
  // returned no dataset is closed too.
  EXPECT_EQ(service_.closes, 2);
}

// The task must exist, as the missing columns are noticed when a row is read: indexes 0 to 2
// succeed and index 3, the due date, raises. Both queries still have to be closed.
TEST_F(RegisterTest, QueryIsClosedWhenReadingItsRowsFails) {
  service_.short_result = true;
  service_.tasks[1] = {
      {AnsiString("x"), At(2024, 1, 1), AnsiString("y"), At(2024, 1, 1), AnsiString("T")}};
  auto data = DataSet({Doc(1)});
  Export(*data);
  EXPECT_EQ(Text("I4"), "Грешка: Field index out of range (3)");
  EXPECT_EQ(service_.sql.size(), 2u);
  EXPECT_EQ(service_.closes, 2);
}

TEST_F(RegisterTest, WithoutTheTasksFieldNoQueryAndEightColumns) {
  std::vector<platform::TFieldDef> fields = kRegisterFields;
  fields.pop_back();
  auto data = DataSet({Doc(1)}, fields);
  Export(*data);
  EXPECT_TRUE(service_.sql.empty());
  EXPECT_EQ(Text("H3"), "Срок");
  EXPECT_EQ(Text("I3"), "");
  EXPECT_EQ(Fill("J4"), kSilver);  // the coloured area is A to J whatever the columns
}

// With the names in capitals, H4 shows that the column was matched, J4 that the colouring found
// the deadline, and the two queries that the tasks field was recognised.
TEST_F(RegisterTest, FieldNamesAreFoundWhateverTheirCase) {
  std::vector<platform::TFieldDef> fields = kRegisterFields;
  for (platform::TFieldDef& f : fields) f.name = platform::AnsiUpperCase(f.name);
  Document late = Doc(1);
  late.deadline = At(2024, 3, 1);
  auto data = DataSet({late}, fields);
  Export(*data);
  EXPECT_EQ(Text("H4"), "01.03.2024");
  EXPECT_EQ(Text("J4"), "Просрочен");
  EXPECT_EQ(service_.sql.size(), 2u);
}

TEST_F(RegisterTest, LegendBelowTheData) {
  for (int n : {3, 0}) {
    std::vector<Document> documents;
    for (int i = 1; i <= n; ++i) documents.push_back(Doc(i));
    auto data = DataSet(documents);
    Export(*data);
    // Rows are relative to the number of documents, the last of which is in row n + 3. Offset 4 is
    // the blank row; the legend starts at offset 5, row 8 for three documents and row 5 for none.
    const auto at = [&](const char* column, int offset) {
      return column + std::to_string(n + offset);
    };
    EXPECT_EQ(Text(at("B", 4)) + Text(at("D", 4)), "") << n;
    EXPECT_EQ(Text(at("B", 5)), "Легенда");
    const struct {
      const char* text;
      std::int32_t fill, color;
    } samples[] = {{"Непросрочени, Неприключени", kSilver, kBlack},
                   {"Просрочени, Неприключени", kSilver, kRed},
                   {"Непросрочени, Приключени", kGreen, kBlack},
                   {"Просрочени, Приключени", kGreen, kRed}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Text(at("D", 5 + i)), samples[i].text);
      EXPECT_EQ(Fill(at("D", 5 + i)), samples[i].fill);
      EXPECT_EQ(FontColor(at("D", 5 + i)), samples[i].color);
    }
    EXPECT_EQ(Text(at("B", 9)), "05.03.2024 Документи " + std::to_string(n));
    EXPECT_EQ(Fill(at("B", 9)), kWhite);
    EXPECT_EQ(FontColor(at("B", 9)), kBlack);
    EXPECT_EQ(Text(at("B", 10)) + Text(at("D", 10)), "");
    EXPECT_EQ(Text(at("D", 11)), "Кивар Офис - Меридан Експорт ");
    EXPECT_EQ(Fill(at("D", 11)), kWhite);
    EXPECT_EQ(FontColor(at("D", 11)), kBlue);
    EXPECT_EQ(Cell(at("D", 11))->Font()->Size(), 6);
  }
}

// With n documents the filter ends in row 3 + n: three give A3:J6, and none leaves the caption row
// alone.
TEST_F(RegisterTest, SheetIsReadyToPrintAndFilterAfterTheLegend) {
  std::vector<platform::TFieldDef> uncoloured;  // no closing date, no open tasks: columns A to H
  for (const platform::TFieldDef& f : kRegisterFields)
    if (f.name != "doc_dtClose" && f.name != "Regind_txt") uncoloured.push_back(f);
  const struct {
    int documents;
    std::vector<platform::TFieldDef> fields;
    const char* filter;  // the caption row down to the last document, A to the rows' last column
  } cases[] = {
      {3, kRegisterFields, "A3:J6"}, {0, kRegisterFields, "A3:J3"}, {2, uncoloured, "A3:H5"}};
  for (const auto& c : cases) {
    std::vector<Document> documents;
    for (int i = 1; i <= c.documents; ++i) documents.push_back(Doc(i));
    auto data = DataSet(documents, c.fields);
    Export(*data);
    const auto page = Sheet()->PageSetup();
    EXPECT_EQ(page->Orientation(), excel::xlLandscape);
    EXPECT_EQ(page->PaperSize(), excel::xlPaperA4);
    // Margins are in points, 72 to the inch: 0.7 inch at the sides, 0.75 at top and bottom, 0.3
    // for header and footer.
    EXPECT_EQ(
        (std::vector<double>{page->LeftMargin(), page->RightMargin(), page->TopMargin(),
                             page->BottomMargin(), page->HeaderMargin(), page->FooterMargin()}),
        (std::vector<double>{50.4, 50.4, 54, 54, 21.6, 21.6}));
    EXPECT_EQ(page->PrintTitleRows(), u"$3:$3");
    EXPECT_EQ(platform::WideToUtf8(page->CenterFooter()), "Страница &P от &N");
    const auto app = platform::QueryInterface<excel::Application>(
        platform::GetActiveObject(excel::CLSID_Application));
    // Three rows are frozen, title to captions, so A4 is the first cell that scrolls, which is how
    // the saved file states it.
    EXPECT_EQ(app->ActiveWindow()->SplitRow(), 3);
    EXPECT_EQ(app->ActiveWindow()->SplitColumn(), 0);
    EXPECT_TRUE(app->ActiveWindow()->FreezePanes());
    // The saved workbook, as python3-xlrd reads it.
    const nlohmann::json saved = PrintSettings(file_);
    EXPECT_EQ(saved["autofilter"], c.filter) << c.documents;
    EXPECT_EQ(saved["freeze"], "A4");
    EXPECT_EQ(saved["print_title_rows"], "$3:$3");
  }
}

// Host handlers on some fields, none on others; all must be exactly back afterwards.
struct HostHandlers : platform::TObject {
  void Text(platform::TField*, AnsiString& text, bool) { text = "host"; }
};

TEST_F(RegisterTest, FieldHandlersComeBackAfterSuccessAndAfterAnError) {
  // Both objects bind the same method, so the two events differ in their object; the comparison
  // below would notice a handler given back to the wrong field.
  HostHandlers a, b;
  const auto on_a = platform::TFieldGetTextEvent::Bind<&HostHandlers::Text>(&a);
  const auto on_b = platform::TFieldGetTextEvent::Bind<&HostHandlers::Text>(&b);
  Document broken = Doc(2);
  broken.deadline = AnsiString("not a date");  // ColorRow cannot read it: the run ends there
  for (bool fail : {false, true}) {
    auto data =
        DataSet(fail ? std::vector<Document>{Doc(1), broken} : std::vector<Document>{Doc(1)});
    data->FieldByName("doc_id").OnGetText = on_a;
    data->FieldByName("Regind_txt").OnGetText = on_b;
    data->FieldByName("cfrom").OnGetText = on_a;
    if (fail) {
      EXPECT_THROW(Export(*data), platform::EDatabaseError);
    } else {
      Export(*data);
    }
    for (int i = 0; i < data->FieldCount(); ++i) {
      const std::string name = platform::AnsiToUtf8(data->Fields(i).FieldName());
      const platform::TFieldGetTextEvent expected = name == "doc_id" || name == "cfrom" ? on_a
                                                    : name == "Regind_txt"
                                                        ? on_b
                                                        : platform::TFieldGetTextEvent();
      EXPECT_TRUE(data->Fields(i).OnGetText == expected) << name << " fail=" << fail;
    }
    EXPECT_EQ(data->DisabledCount(), 0);
  }
  EXPECT_EQ(Text("D4"), "host");  // the host's own handler on a field the edition leaves alone
}

TEST_F(RegisterTest, NextExportAfterAnErrorWorks) {
  Document broken = Doc(1);
  // 31 February is no date, so the first row ends the run. The next export uses the same plug-in
  // and must number from 1 again: its second document shows 2.
  broken.deadline = AnsiString("31.02.2024");
  auto bad = DataSet({broken});
  EXPECT_THROW(Export(*bad), platform::EDatabaseError);
  auto good = DataSet({Doc(1), Doc(2)});
  Export(*good);
  EXPECT_EQ(Text("A5"), "2");
}

TEST_F(RegisterTest, CancelledDialogLeavesEverythingAsItWas) {
  // An empty answer cancels the dialog. The dataset is moved first so that a run that changed its
  // position would show, and the last check proves that no application was started.
  ui_.answer.reset();
  auto data = DataSet({Doc(1), Doc(2)});
  data->MoveTo(1);
  Export(*data);
  EXPECT_EQ(result_, AnsiString());
  EXPECT_EQ(data->RecNo(), 1);
  EXPECT_TRUE(service_.sql.empty());
  EXPECT_FALSE(platform::GetActiveObject(excel::CLSID_Application));
}

TEST_F(RegisterTest, DriverStateAfterExport) {
  for (int n : {3, 0}) {
    std::vector<Document> documents;
    for (int i = 1; i <= n; ++i) documents.push_back(Doc(i));
    auto data = DataSet(documents);
    // A new driver for each pass, so the counter starts at 1: three documents leave 4, none leaves
    // 1. No saved field handler may still be held after the run.
    drb::tRBXlsExp driver;
    driver.Export(data.get(), 0, nullptr, result_);
    EXPECT_EQ(driver.SeqNo(), n + 1);  // advanced once per coloured row
    EXPECT_EQ(driver.SavedHandlerCount(), 0u);
  }
}

TEST_F(RegisterTest, NullTitleIsAnEmptyTitle) {
  auto data = DataSet({Doc(1)});
  // Goes past Export(), which converts its title and so cannot pass a null one. The captions stay
  // in row 3 below the empty title.
  plugin_.SaveData(data.get(), 12345, nullptr, result_);
  EXPECT_EQ(Text("A1"), "");
  EXPECT_EQ(Text("A3"), "номер по ред");
}

}  // namespace
}  // namespace testing_support
