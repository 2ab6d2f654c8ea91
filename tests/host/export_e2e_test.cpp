// docreg with the real plug-in and spreadsheet application, as a user runs it: registries made
// here, workbooks written to .xls and .xlsx and read back with python3-xlrd and python3-openpyxl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/datetime.h"
#include "process.h"
#include "registry_fixture.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Fill and font each carry one fact about a row: silver is an open document and green a closed
// one, red text is overdue and black is not. The four pairs therefore tell the four deadline
// states apart.
constexpr const char* kSilver = "C0C0C0";
constexpr const char* kGreen = "00FF00";
constexpr const char* kRed = "FF0000";
constexpr const char* kBlack = "000000";

// A day relative to today, in the registry's form or as the sheet shows it.
std::string Day(int offset, const char* pattern = "yyyy-mm-dd") {
  // Date values count whole days, so adding the offset moves by that many days: Day(-1) is
  // yesterday and Day(10) is ten days ahead. The fixture rows and the expected texts both go
  // through here, so they agree for a run within one day. The result is turned into UTF-8 to
  // compare with the literals.
  return platform::AnsiToUtf8(
      platform::FormatDateTime(pattern, platform::TDateTime(platform::Date().Value() + offset)));
}

// The first sheet of a workbook as the project's reader tools dump it (xlrd for .xls, openpyxl
// for .xlsx): {"cells": {"A1": {"type", "value", "style": {"bold", "color", "size", "fill"}}},
// "rows": {"4": {"height"}}, "merged": [...]}.
json ReadBack(const std::string& path) { return testing_support::ReadBack(path)["sheets"][0]; }

// A cell's style, or an empty object for a cell that is not there.
json Style(const json& sheet, const std::string& cell) {
  // The contains() check has to come first, because operator[] on a const json object needs the
  // key to be present.
  return sheet["cells"].contains(cell) ? sheet["cells"][cell]["style"] : json::object();
}

// The text of a cell, or "" when the cell is missing or holds something other than a string. A
// number stored as a number also reads as "", so comparing with "4" checks that the cell holds
// text.
std::string Text(const json& sheet, const std::string& cell) {
  if (!sheet["cells"].contains(cell)) return "";
  const json& value = sheet["cells"][cell]["value"];
  return value.is_string() ? value.get<std::string>() : "";
}

// The fill and the font colour of a cell ("" for none).
std::pair<std::string, std::string> Colours(const json& sheet, const std::string& cell) {
  const json style = Style(sheet, cell);
  // Guards against a style without the key and against a null value; both become "". A missing
  // cell has an empty style and so yields a pair of empty strings.
  const auto str = [&](const char* key) {
    return style.contains(key) && style[key].is_string() ? style[key].get<std::string>() : "";
  };
  return {str("fill"), str("color")};
}

// Every end-to-end test starts here. A skip in SetUp keeps the test body from running, and since
// gtest builds a new fixture object for each test, each one gets its own temporary directory.
class RealPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << BuildDir()
                   << "/KIVU_DRB.so is not built: the end-to-end export needs the "
                      "real plug-in (build the KIVU_DRB and docsheets targets)";
  }
  testing_support::TempDir dir;
};

// Four documents, one in each deadline state, the first with two open tasks and an answered one.
std::string FourStates() {
  // Document 11 is due in ten days and open; 12 was due yesterday and is open; 13 was closed on
  // its due day, which counts as in time; 14 was closed a day after it. Tasks 1 and 2 of document
  // 11 have no data_ans and so are open, the first past its end date and the second not; task 3 is
  // answered. The statements form one script, to which other tests append changes of their own.
  return "CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_idtxt TEXT, doc_dtzav DATE, "
         "cfrom TEXT,"
         "  cor_city TEXT, doc_about TEXT, res_Request TEXT, doc_dtEnd DATE, doc_dtClose DATETIME, "
         "Regind_txt TEXT);"
         "CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT, "
         "data_req DATETIME,"
         "  res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT, data_ans DATETIME);"
         "INSERT INTO documents VALUES (11, 'РД-01-1', '" +
         Day(-10) +
         "', 'Община Пловдив', 'гр. Пловдив', "
         "  'Жалба относно ремонт на улица', 'Иван Петров', '" +
         Day(10) +
         "', NULL, 'ИН-1');"
         "INSERT INTO documents VALUES (12, 'РД-01-2', '" +
         Day(-20) +
         "', 'Мария Колева', 'с. Труд', "
         "  'Искане за помощ', NULL, '" +
         Day(-1) +
         "', NULL, NULL);"
         "INSERT INTO documents VALUES (13, 'РД-01-3', NULL, 'ВиК ЕООД', 'гр. Русе', 'Сигнал за "
         "авария', '', '" +
         Day(-5) + "', '" + Day(-5) +
         " 00:00', 'ИН-3');"
         "INSERT INTO documents VALUES (14, 'РД-01-4', '" +
         Day(-30) +
         "', 'Стоян Попов', 'гр. Варна', "
         "  'Молба за достъп', 'Стоян Попов', '" +
         Day(-5) + "', '" + Day(-4) +
         " 10:00', 'ИН-4');"
         "INSERT INTO resols VALUES (1, 11, 'Мария Колева', '" +
         Day(-9) + " 09:00', 'Да се докладва', '" + Day(-1) +
         " 18:00', 'F', NULL);"
         "INSERT INTO resols VALUES (2, 11, 'Стоян Попов', '" +
         Day(-8) + "', 'За становище' || char(10) || 'спешно', '" + Day(3) +
         "', 'T', NULL);"
         "INSERT INTO resols VALUES (3, 11, 'Иван Петров', '" +
         Day(-9) + "', 'Отговорена', NULL, 'T', '" + Day(-2) + "');";
}

// Joins the skip check and temporary directory of RealPlugin with a file extension as parameter,
// so that one test body covers both formats.
class RealPluginFormats : public RealPlugin, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealPluginFormats, WritesTheRegisterSheet) {
  const FixtureRegistry registry(FourStates().c_str());
  const std::string out = dir.File(std::string("register") + GetParam());
  const Finished run = RunProcess({Docreg(), "export", "--db", registry.path(), "--title",
                                   "Регистър на документите", "--output", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // Every word of docreg's on standard error: the plug-in's name and the saved file.
  EXPECT_EQ(run.err,
            "docreg: Запис на документи в XLS -Меридан\ndocreg: saved " + out + " (4 documents)\n");
  const json book = ReadBack(out);

  EXPECT_EQ(Text(book, "A1"), "Регистър на документите");
  EXPECT_TRUE(Style(book, "A1")["bold"].get<bool>());
  EXPECT_EQ(book["merged"], json::array({"A1:J1"}));
  const char* captions[] = {"номер по ред",     "Номер",      "От Дата",
                            "Кореспондент",     "Нас. място", "Относно",
                            "Заявил документа", "Срок",       "Неизпълнени задачи"};
  for (int c = 0; c < 9; ++c) {
    const std::string cell = std::string(1, static_cast<char>('A' + c)) + "3";
    EXPECT_EQ(Text(book, cell), captions[c]) << cell;
    EXPECT_TRUE(Style(book, cell)["bold"].get<bool>()) << cell;
  }

  // Texts of the first row, the open tasks among them.
  const std::vector<std::string> row4 = {"1",
                                         "РД-01-1",
                                         Day(-10, "dd.mm.yyyy"),
                                         "Община Пловдив",
                                         "гр. Пловдив",
                                         "Жалба относно ремонт на улица",
                                         "Иван Петров",
                                         Day(10, "dd.mm.yyyy")};
  for (int c = 0; c < 8; ++c)
    EXPECT_EQ(Text(book, std::string(1, static_cast<char>('A' + c)) + "4"), row4[c]);
  EXPECT_EQ(Text(book, "I4"), "1  Просрочена [ ] " + Day(-9, "dd.mm.yy") +
                                  " към Мария Колева : Да се докладва\r"
                                  "2  В срок     [A] " +
                                  Day(-8, "dd.mm.yy") + " към Стоян Попов : За становище спешно\r");
  EXPECT_EQ(Text(book, "A7"), "4");
  EXPECT_EQ(Text(book, "C6"), "------");
  EXPECT_EQ(Text(book, "I5"), "");

  // Each row coloured by its deadline state; overdue rows marked in column J.
  const struct {
    int row;
    const char* fill;
    const char* font;
    const char* mark;
  } states[] = {{4, kSilver, kBlack, ""},
                {5, kSilver, kRed, "Просрочен"},
                {6, kGreen, kBlack, ""},
                {7, kGreen, kRed, "Просрочен"}};
  for (const auto& s : states) {
    for (char c = 'A'; c <= 'J'; ++c) {
      const std::string cell = c + std::to_string(s.row);
      EXPECT_EQ(Colours(book, cell), std::make_pair(std::string(s.fill), std::string(s.font)))
          << cell;
    }
    EXPECT_EQ(Text(book, "J" + std::to_string(s.row)), s.mark);
  }
  EXPECT_EQ(book["rows"]["5"]["height"], 19);

  // The legend below the data, the date line and the footer.
  EXPECT_EQ(Text(book, "B9"), "Легенда");
  EXPECT_EQ(Colours(book, "B9"), std::make_pair(std::string(), std::string()));
  const struct {
    const char* cell;
    const char* text;
    const char* fill;
    const char* font;
  } legend[] = {{"D9", "Непросрочени, Неприключени", kSilver, kBlack},
                {"D10", "Просрочени, Неприключени", kSilver, kRed},
                {"D11", "Непросрочени, Приключени", kGreen, kBlack},
                {"D12", "Просрочени, Приключени", kGreen, kRed},
                {"D15", "Кивар Офис - Меридан Експорт ", "FFFFFF", "0000FF"}};
  for (const auto& l : legend) {
    EXPECT_EQ(Text(book, l.cell), l.text);
    EXPECT_EQ(Colours(book, l.cell), std::make_pair(std::string(l.fill), std::string(l.font)))
        << l.cell;
  }
  EXPECT_EQ(Style(book, "D15")["size"], 6);
  EXPECT_EQ(Text(book, "B13"), Day(0, "dd.mm.yyyy") + " Документи 4");

  // Ready to print and to filter: captions frozen in view and on every page, a filter over the
  // caption row and the documents from A to the marking column J.
  const json print = testing_support::PrintSettings(out);
  EXPECT_EQ(print["freeze"], "A4");
  EXPECT_EQ(print["autofilter"], "A3:J7");
  EXPECT_EQ(print["print_title_rows"], "$3:$3");
  EXPECT_LE(print["max_width"].get<double>(), 255);
  if (std::string(GetParam()) == ".xlsx") {
    EXPECT_EQ(print["orientation"], "landscape");
    EXPECT_EQ(print["paper"], 9);
    EXPECT_EQ(print["footer"], "Страница &P от &N");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RealPluginFormats, ::testing::Values(".xls", ".xlsx"));

TEST_F(RealPlugin, ExportsTheBuiltInSampleAndAGeneratedRegistry) {
  const std::string builtin = dir.File("register.xls");
  // Without --db the export takes the built-in sample, which has 200 documents.
  Finished run = RunProcess({Docreg(), "export", "--output", builtin});
  ASSERT_EQ(run.status, 0) << run.err;
  json book = ReadBack(builtin);
  // Document 200 lands in row 203, which puts the legend in row 205 and the date line in row 209.
  EXPECT_EQ(Text(book, "A203"), "200");
  EXPECT_EQ(Text(book, "B205"), "Легенда");
  EXPECT_EQ(Text(book, "B209"), Day(0, "dd.mm.yyyy") + " Документи 200");

  const std::string db = dir.File("sample.db");
  // The count and the seed are fixed, so the last row is known: 30 documents end in row 33 and the
  // legend follows in row 35.
  ASSERT_EQ(RunProcess({Docreg(), "sample", db, "--documents", "30", "--seed", "5"}).status, 0);
  const std::string generated = dir.File("sample.xlsx");
  run = RunProcess({Docreg(), "export", "--db", db, "--output", generated});
  ASSERT_EQ(run.status, 0) << run.err;
  book = ReadBack(generated);
  EXPECT_EQ(Text(book, "A33"), "30");
  EXPECT_EQ(Text(book, "B35"), "Легенда");
  // The subject is generated text, so the test asks just for something in the cell.
  EXPECT_NE(Text(book, "F4"), "");
}

// The threads that read the open tasks ahead and store the cells' texts ahead change nothing in
// the workbooks: with them switched off the .xls is the same byte for byte and the .xlsx reads
// the same, over enough documents for many batches of each.
TEST_F(RealPlugin, TheWorkbooksAreTheSameWithTheThreadsSwitchedOff) {
  const std::string db = dir.File("sample.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", db, "--documents", "3000", "--seed", "7"}).status, 0);
  const EnvChanges on = {{"DOCREG_READ_AHEAD", std::nullopt}, {"DOCREG_PIPELINE", std::nullopt}};
  const EnvChanges off = {{"DOCREG_READ_AHEAD", "0"}, {"DOCREG_PIPELINE", "0"}};
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string format : {".xls", ".xlsx"}) {
    const std::string with = dir.File("with" + format);
    const std::string without = dir.File("without" + format);
    for (const auto& [out, env] : {std::pair{with, on}, std::pair{without, off}}) {
      const Finished run = RunProcess({Docreg(), "export", "--db", db, "--output", out}, "", env);
      ASSERT_EQ(run.status, 0) << run.err;
    }
    if (format == ".xls")
      EXPECT_TRUE(bytes(with) == bytes(without)) << "the .xls files differ";
    else
      EXPECT_EQ(ReadBack(with), ReadBack(without));
  }
}

TEST_F(RealPlugin, PrintsAlikeFromBothFormatsWithCaptionsOnEveryPage) {
  if (!testing_support::HaveLibreOffice() || !testing_support::HavePdfTools())
    GTEST_SKIP() << "printing needs LibreOffice (soffice) and poppler-utils (pdfinfo, pdftotext); "
                    "scripts/bootstrap installs them";
  std::vector<int> pages;
  for (const char* ext : {".xls", ".xlsx"}) {
    const std::string out = dir.File(std::string("register") + ext);
    ASSERT_EQ(RunProcess({Docreg(), "export", "--output", out}).status, 0);
    // ext + 1 skips the dot, giving folders "xls" and "xlsx". Both workbooks are called register,
    // so their PDFs would share one name in a common folder.
    const std::string folder = dir.File(ext + 1);
    fs::create_directory(folder);
    const std::string pdf = testing_support::ConvertWithLibreOffice(out, "pdf", folder);
    pages.push_back(testing_support::PdfPages(pdf));
    // The checks below read page 2, and captions found there can only come from the repeated row,
    // as the sheet itself has them once, at the top.
    ASSERT_GT(pages.back(), 2) << ext;
    const std::string second = testing_support::PdfPageText(pdf, 2);
    EXPECT_THAT(second, HasSubstr("номер по ред")) << ext;
    EXPECT_THAT(second, HasSubstr("Страница 2 от " + std::to_string(pages.back()))) << ext;
  }
  EXPECT_EQ(pages[0], pages[1]) << "pages printed from .xls and from .xlsx";
}

TEST_F(RealPlugin, WithoutATerminalNeedsAnOutput) {
  const Finished run = RunProcess({Docreg(), "export"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "docreg: no --output given, and no terminal to ask for the file name on (see docreg "
            "--help)\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RealPlugin, ADeadlineThatIsNoDateEndsTheExportAndKeepsTheRowsBefore) {
  std::string sql = FourStates();
  // Runs after the inserts of FourStates and spoils the third document, so two good rows come
  // before the bad one.
  sql += "UPDATE documents SET doc_dtEnd = '2024-13-45' WHERE doc_id = 13;";
  const FixtureRegistry registry(sql.c_str());
  const std::string out = dir.File("register.xls");
  const Finished run = RunProcess({Docreg(), "export", "--db", registry.path(), "--output", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              HasSubstr("docreg: '2024-13-45' is not a valid date and time (field doc_dtEnd)\n"));
  // The rescued workbook lies beside the requested one, with ".recovered" put before the
  // extension.
  const std::string recovered = dir.File("register.recovered.xls");
  EXPECT_THAT(run.err, HasSubstr("docreg: the workbook was left unsaved; what it holds is in " +
                                 recovered + "\n"));
  const json book = ReadBack(recovered);
  EXPECT_EQ(Text(book, "B4"), "РД-01-1");
  EXPECT_EQ(Text(book, "B5"), "РД-01-2");
  // Row 5 already has its overdue colours, so rows are coloured as they are written and not in a
  // pass at the end.
  EXPECT_EQ(Colours(book, "A5"), std::make_pair(std::string(kSilver), std::string(kRed)));
}

TEST_F(RealPlugin, AMissingTasksTableIsReported) {
  std::string sql = FourStates();
  sql += "DROP TABLE resols;";
  const FixtureRegistry registry(sql.c_str());
  const std::string out = dir.File("register.xlsx");
  const Finished run = RunProcess({Docreg(), "export", "--db", registry.path(), "--output", out});
  // Saved, but without the open tasks: not a success.
  EXPECT_EQ(run.status, 3);
  // The number of failed queries is left open by the pattern, while the document count and the
  // first error are fixed. The parentheses around the count are escaped because they would
  // otherwise form a group.
  EXPECT_THAT(run.err, testing::ContainsRegex(
                           "docreg: ([0-9]+) queries of the plug-in failed; the first: no "
                           "such table: resols\ndocreg: saved " +
                           out +
                           " \\(4 documents\\), but [0-9]+ reads and queries "
                           "failed"));
  // The export goes through, without the open tasks; the rows keep their colours.
  const json book = ReadBack(out);
  // Мария Колева is the addressee of the first open task, so her name would appear in I4 if the
  // tasks had been read.
  EXPECT_THAT(Text(book, "I4"), testing::Not(HasSubstr("Мария Колева")));
  EXPECT_EQ(Colours(book, "B5"), std::make_pair(std::string(kSilver), std::string(kRed)));
  EXPECT_EQ(Text(book, "B9"), "Легенда");
}

// The register's columns in a --query: none of them is refused before anything is written, a
// lack of some is told (a misspelt name in a script), and open tasks that cannot be read without
// doc_id are failures, each document's once.
TEST_F(RealPlugin, AQueryIsCheckedForTheRegistersColumns) {
  const FixtureRegistry registry(FourStates().c_str());
  const std::string out = dir.File("register.xls");
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> told;
  } cases[] = {
      {{"--query", "SELECT 1 AS x"},
       1,
       {"docreg: the documents have none of the columns that the register shows: doc_id, "
        "doc_idtxt, doc_dtzav, cfrom, cor_city, doc_about, res_Request, doc_dtEnd, Regind_txt "
        "(names match without regard to case)\n"}},
      {{"--query", "SELECT doc_idtxt, REGIND_TXT, doc_dtEnd, doc_dtClose FROM documents"},
       3,
       {"docreg: the documents have no doc_id, doc_dtzav, cfrom, cor_city, doc_about, "
        "res_Request: the sheet is without their columns\n",
        "docreg: 4 values could not be read; the first: Field 'doc_id' not found\n"}},
      {{"--query", "SELECT doc_id, doc_idtxt, doc_dtEnd FROM documents"},
       0,
       {"docreg: the documents have no doc_dtzav, cfrom, cor_city, doc_about, res_Request, "
        "Regind_txt: the sheet is without their columns\ndocreg: without doc_dtClose the rows "
        "are not coloured, and column A shows 1 on every row\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {Docreg(), "export", "--db", registry.path(), "--output", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunProcess(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& told : c.told) EXPECT_THAT(run.err, HasSubstr(told));
    EXPECT_EQ(fs::exists(out), c.status != 1) << c.args[1];
    fs::remove(out);
    // --quiet leaves only what makes the status a failure.
    args.push_back("--quiet");
    const Finished quiet = RunProcess(args);
    EXPECT_EQ(quiet.status, c.status);
    EXPECT_EQ(quiet.err.empty(), c.status == 0) << quiet.err;
    fs::remove(out);
  }
}

// A task date that is none is read twice by the run (the open tasks are queried for each of the
// cell's two reads), and told once.
TEST_F(RealPlugin, AValueThatCannotBeReadIsCountedOnce) {
  std::string sql = FourStates();
  sql += "UPDATE resols SET res_enddate = 'вчера' WHERE id = 1;";
  const FixtureRegistry registry(sql.c_str());
  const Finished run = RunProcess(
      {Docreg(), "export", "--db", registry.path(), "--output", dir.File("register.xls")});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, HasSubstr("docreg: 1 value could not be read: 'вчера' is not a valid date "
                                 "and time (field res_enddate)\n"));
  EXPECT_THAT(run.err, HasSubstr("but 1 read or query failed"));
}

// A text longer than a cell holds keeps its first 32,767 characters, as the formats require, and
// the run says which document and column lost how much: the status is not a success.
TEST_F(RealPlugin, ATextLongerThanACellHoldsIsCutAndTold) {
  std::string sql = FourStates();
  // 3,000 open tasks of the second document, some 55 characters a line.
  sql +=
      "INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, res_enddate, res_c2) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "SELECT 12, 'Мария Колева', '2026-01-01', 'Задача ' || i, '2026-12-01', 'F' FROM n;";
  const FixtureRegistry registry(sql.c_str());
  for (const char* format : {".xls", ".xlsx"}) {
    const std::string out = dir.File(std::string("register") + format);
    const Finished run = RunProcess({Docreg(), "export", "--db", registry.path(), "--output", out});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, testing::ContainsRegex(
                             "docreg: 1 text was longer than a cell holds and was cut: document "
                             "2, column I \\(Regind_txt\\) kept 32767 of its 1[0-9]{5} "
                             "characters\n"));
    EXPECT_THAT(run.err, HasSubstr("docreg: saved " + out +
                                   " (4 documents), but 1 text was cut to what its cell holds\n"));
    std::string text = Text(ReadBack(out), "I5");
    // openpyxl leaves the .xlsx escape of a carriage return as it stands.
    for (std::size_t at; (at = text.find("_x000D_")) != std::string::npos;)
      text.replace(at, 7, "\r");
    EXPECT_EQ(platform::Utf8ToWide(text).size(), 32767u) << format;
    EXPECT_EQ(text.substr(0, 2), "1 ");
  }
}

TEST_F(RealPlugin, ABadRegistryIsAClearError) {
  const Finished run = RunProcess(
      {Docreg(), "export", "--db", dir.File("nothing.db"), "--output", dir.File("r.xls")});
  EXPECT_EQ(run.status, 1);
  // Compares the whole of standard error, so no further message may follow the failed open.
  EXPECT_EQ(run.err, "docreg: cannot open the registry " + dir.File("nothing.db") +
                         ": No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace host_testing
