// What a strict reader and a printer get from the files: the .xls record sequence against the
// file format's grammar, the page setup, print titles, frozen panes and filter in both formats,
// and column widths within the formats' bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sheets/save.h"
#include "tests/sheets/writer_support.h"
#include "tests/support/read_back.h"

namespace sheets {
namespace {

using nlohmann::json;
using testing::SheetBuilder;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// The record sequence of the Workbook stream, from the grammar of the published BIFF8
// documentation: its Globals Substream and Worksheet Substream, reduced to the records that this
// writer may write and to those the grammar requires. The grammar leaves FNGROUPCOUNT and the
// four margins optional; every peer writer writes them, and without the margins each reader
// prints with margins of its own, so here they are required.
struct Production {
  const char* name;
  std::vector<int> types;  // any of these records
  int min;
  int max;  // -1: any number
};

// clang-format off
const std::vector<Production> kGlobals = {
    {"BOF", {0x0809}, 1, 1},
    {"INTERFACEHDR", {0x00E1}, 1, 1},
    {"MMS", {0x00C1}, 1, 1},
    {"INTERFACEEND", {0x00E2}, 1, 1},
    {"WRITEACCESS", {0x005C}, 1, 1},
    {"CODEPAGE", {0x0042}, 1, 1},
    {"DSF", {0x0161}, 1, 1},
    {"TABID", {0x013D}, 1, 1},
    {"FNGROUPCOUNT", {0x009C}, 1, 1},
    {"WINDOWPROTECT", {0x0019}, 1, 1},
    {"PROTECT", {0x0012}, 1, 1},
    {"PASSWORD", {0x0013}, 1, 1},
    {"PROT4REV", {0x01AF}, 1, 1},
    {"PROT4REVPASS", {0x01BC}, 1, 1},
    {"WINDOW1", {0x003D}, 1, -1},
    {"BACKUP", {0x0040}, 1, 1},
    {"HIDEOBJ", {0x008D}, 1, 1},
    {"DATE1904", {0x0022}, 1, 1},
    {"PRECISION", {0x000E}, 1, 1},
    {"REFRESHALL", {0x01B7}, 1, 1},
    {"BOOKBOOL", {0x00DA}, 1, 1},
    {"FONT", {0x0031}, 1, 510},
    {"FORMAT", {0x041E}, 8, 218},
    {"XF", {0x00E0}, 16, 4050},
    {"STYLE", {0x0293}, 1, -1},
    {"PALETTE", {0x0092}, 0, 1},
    {"USESELFS", {0x0160}, 1, 1},
    {"BOUNDSHEET", {0x0085}, 1, -1},
    {"COUNTRY", {0x008C}, 1, 1},
    {"SUPBOOK", {0x01AE}, 0, 1},
    {"EXTERNSHEET", {0x0017}, 0, 1},
    {"NAME", {0x0018}, 0, -1},
    {"MSODRAWINGGROUP", {0x00EB}, 0, -1},
    {"SST", {0x00FC}, 0, 1},
    {"EXTSST", {0x00FF}, 1, 1},
    {"EOF", {0x000A}, 1, 1},
};

const std::vector<Production> kWorksheet = {
    {"BOF", {0x0809}, 1, 1},
    {"INDEX", {0x020B}, 1, 1},
    {"CALCMODE", {0x000D}, 1, 1},
    {"CALCCOUNT", {0x000C}, 1, 1},
    {"REFMODE", {0x000F}, 1, 1},
    {"ITERATION", {0x0011}, 1, 1},
    {"DELTA", {0x0010}, 1, 1},
    {"SAVERECALC", {0x005F}, 1, 1},
    {"PRINTHEADERS", {0x002A}, 1, 1},
    {"PRINTGRIDLINES", {0x002B}, 1, 1},
    {"GRIDSET", {0x0082}, 1, 1},
    {"GUTS", {0x0080}, 1, 1},
    {"DEFAULTROWHEIGHT", {0x0225}, 1, 1},
    {"WSBOOL", {0x0081}, 1, 1},
    {"HEADER", {0x0014}, 1, 1},
    {"FOOTER", {0x0015}, 1, 1},
    {"HCENTER", {0x0083}, 1, 1},
    {"VCENTER", {0x0084}, 1, 1},
    {"LEFTMARGIN", {0x0026}, 1, 1},
    {"RIGHTMARGIN", {0x0027}, 1, 1},
    {"TOPMARGIN", {0x0028}, 1, 1},
    {"BOTTOMMARGIN", {0x0029}, 1, 1},
    {"SETUP", {0x00A1}, 1, 1},
    {"DEFCOLWIDTH", {0x0055}, 1, 1},
    {"COLINFO", {0x007D}, 0, 255},
    {"AUTOFILTERINFO", {0x009D}, 0, 1},
    {"DIMENSIONS", {0x0200}, 1, 1},
    // The cell table: ROW records, cells (BLANK, MULBLANK, RK, MULRK, BOOLERR, NUMBER, LABELSST,
    // FORMULA) and DBCELL.
    {"CELLTABLE", {0x0208, 0x0201, 0x00BE, 0x027E, 0x00BD, 0x0205, 0x0203, 0x00FD, 0x0006, 0x00D7}, 0, -1},
    {"OBJECTS", {0x00EC, 0x005D}, 0, -1},  // MSODRAWING, each followed by its OBJ records
    {"WINDOW2", {0x023E}, 1, 1},
    {"PANE", {0x0041}, 0, 1},
    {"SELECTION", {0x001D}, 1, 4},
    {"MERGEDCELLS", {0x00E5}, 0, -1},
    {"EOF", {0x000A}, 1, 1},
};
// clang-format on

struct BiffRecord {
  int type;
  std::string head;  // the first bytes of its data, hex
};

// The records of the file's Workbook stream, CONTINUE records left out (they belong to the
// record before them), as python3-xlrd's compound file reader gives the stream.
std::vector<BiffRecord> RecordsOf(const std::string& path) {
  std::vector<BiffRecord> out;
  for (const json& r : testing_support::XlsRecords(path))
    if (r["type"] != 0x003C) out.push_back({r["type"].get<int>(), r["head"].get<std::string>()});
  return out;
}

std::string Hex(int type) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%04X", type);
  return buffer;
}

// Matches the records from `at` on against one substream's productions; "" when they follow
// it, else what is missing or out of place. `at` ends after the substream's EOF.
std::string MatchSubstream(const std::vector<BiffRecord>& records, std::size_t& at,
                           const std::vector<Production>& grammar) {
  for (const Production& p : grammar) {
    int n = 0;
    while (at < records.size() && (p.max < 0 || n < p.max) &&
           std::find(p.types.begin(), p.types.end(), records[at].type) != p.types.end()) {
      ++n;
      ++at;
    }
    if (n < p.min) {
      const std::string found = at < records.size() ? Hex(records[at].type) : "the end";
      return std::string(p.name) + " expected at record " + std::to_string(at) + ", found " + found;
    }
  }
  return "";
}

// The whole stream: the globals, then one worksheet substream per sheet.
std::string MatchWorkbook(const std::vector<BiffRecord>& records, std::size_t sheets) {
  std::size_t at = 0;
  std::string error = MatchSubstream(records, at, kGlobals);
  for (std::size_t i = 0; error.empty() && i < sheets; ++i)
    error = MatchSubstream(records, at, kWorksheet);
  if (error.empty() && at != records.size())
    error = "record " + Hex(records[at].type) + " after the last sheet";
  return error;
}

// A book with everything the writer writes: texts, numbers, truth values, #N/A, blanks, a
// colour beyond the palette, a number format of its own, merged cells, column formats, row
// heights, print titles, a filter, frozen panes, and a second sheet with a filter alone.
Book FullBook() {
  Book book;
  SheetBuilder sheet(book, "Регистър");
  Style bold;
  bold.font.bold = true;
  bold.fill = 0x123456;
  sheet.Text(0, 0, u"Заглавие", bold);
  sheet.Merge(0, 0, 0, 4);
  Style dated;
  dated.number_format = sheet.NumberFormat("dd.mm.yyyy");
  for (std::uint32_t r = 2; r < 80; ++r) {
    sheet.Text(r, 0, u"ред " + std::u16string(1, static_cast<char16_t>(u'а' + r % 30)));
    sheet.Number(r, 1, r * 1.5, dated);
    sheet.Bool(r, 2, r % 2 == 0);
    sheet.Blank(r, 3);
    sheet.Blank(r, 4);
    if (r % 7 == 0) sheet.NotAvailable(r, 5);
  }
  sheet.RowHeight(5, 40);
  sheet.Columns(0, 0, 30, true);
  Sheet& s = book.sheets[0];
  s.page_setup.landscape = true;
  s.page_setup.title_first_row = 2;
  s.page_setup.title_last_row = 2;
  s.page_setup.center_footer = "Страница &P от &N";
  s.view = {3, 1, true};
  s.has_autofilter = true;
  s.autofilter = {2, 0, 79, 5};
  SheetBuilder second(book, "Втори");  // a drawing of its own for its filter's buttons
  second.Number(0, 0, 1);
  book.sheets[1].has_autofilter = true;
  book.sheets[1].autofilter = {0, 0, 0, 1};
  return book;
}

TEST(XlsRecords, FollowTheGrammarInItsOrder) {
  TempDir dir;
  Book empty;
  SheetBuilder only(empty, "Празен");
  const struct {
    const char* what;
    Book book;
  } cases[] = {{"everything", FullBook()}, {"an empty sheet", std::move(empty)}};
  for (const auto& c : cases) {
    const std::string path = dir.File("book.xls");
    SaveBook(c.book, path);
    const std::vector<BiffRecord> records = RecordsOf(path);
    EXPECT_EQ(MatchWorkbook(records, c.book.sheets.size()), "") << c.what;
    // Every BOF says the file was last saved on Windows (fWin, the low bit of its history).
    for (const BiffRecord& r : records)
      if (r.type == 0x0809) {
        EXPECT_EQ(std::stoi(r.head.substr(16, 2), nullptr, 16) & 1, 1) << c.what;
      }
  }
}

TEST(XlsRecords, TheCheckFindsAMissingOrMisplacedRecord) {
  TempDir dir;
  const std::string path = dir.File("book.xls");
  SaveBook(FullBook(), path);
  const std::vector<BiffRecord> records = RecordsOf(path);
  ASSERT_EQ(MatchWorkbook(records, 2), "");
  const auto first = [&](int type) {
    return static_cast<std::size_t>(
        std::find_if(records.begin(), records.end(), [&](auto& r) { return r.type == type; }) -
        records.begin());
  };
  std::vector<BiffRecord> missing = records;
  missing.erase(missing.begin() + static_cast<long>(first(0x00A1)));  // SETUP
  EXPECT_NE(MatchWorkbook(missing, 2).find("SETUP expected"), std::string::npos);
  std::vector<BiffRecord> swapped = records;
  std::swap(swapped[first(0x0040)], swapped[first(0x008D)]);  // BACKUP, HIDEOBJ
  EXPECT_NE(MatchWorkbook(swapped, 2), "");
}

// The margins are the inches the page setup was given in points, to the digits a person gives
// them: 21.6 points are 0.3 inches, not the nearest double's 0.30000000000000004.
TEST(XlsRecords, MarginsAreTheInchesThePageSetupWasGiven) {
  TempDir dir;
  Book book = FullBook();
  book.sheets[0].page_setup.top_margin = 72.72;  // 1.01 inches
  const std::string path = dir.File("margins.xls");
  SaveBook(book, path);
  // A double's eight bytes in hex, as the records hold it.
  const auto hex = [](double inches) {
    unsigned char bytes[8];
    std::memcpy(bytes, &inches, sizeof bytes);
    std::string out;
    for (const unsigned char b : bytes) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", b);
      out += digits;
    }
    return out;
  };
  std::map<int, std::string> first;  // the first sheet's record of each type
  for (const BiffRecord& r : RecordsOf(path)) first.try_emplace(r.type, r.head);
  EXPECT_EQ(first[0x0026], hex(0.7));   // LEFTMARGIN
  EXPECT_EQ(first[0x0028], hex(1.01));  // TOPMARGIN
  EXPECT_EQ(first[0x0029], hex(0.75));  // BOTTOMMARGIN
  // SETUP: the header and footer margins after its sixteen bytes of paper and print settings.
  EXPECT_EQ(first[0x00A1].substr(32, 16), hex(0.3));
  EXPECT_EQ(first[0x00A1].substr(48, 16), hex(0.3));
}

// ---------------------------------------------------------------------------------------------
// Printing and viewing, read back by openpyxl (.xlsx) and by xlrd and LibreOffice (.xls).

// The active cell of an .xlsx file's active pane, as openpyxl reads it.
std::string SelectedCell(const std::string& xlsx) {
  return testing_support::RunCommand(
      "/usr/bin/python3 -c 'import sys, openpyxl; "
      "v = openpyxl.load_workbook(sys.argv[1]).worksheets[0].sheet_view; "
      "pane = v.pane.activePane if v.pane else None; "
      "print(([s for s in v.selection if s.pane == pane] or v.selection)[0].activeCell)' " +
      testing_support::ShellQuote(xlsx));
}

TEST(PrintSettings, BothFormatsCarryTheSame) {
  TempDir dir;
  Book book = FullBook();
  Sheet& sheet = book.sheets[0];
  sheet.view = {3, 0, true};  // the captions' row frozen, as the register has it
  sheet.page_setup.left_margin = 36;
  sheet.page_setup.top_margin = 72;
  sheet.page_setup.footer_margin = 18;
  const json expected = {{"freeze", "A4"},
                         {"autofilter", "A3:F80"},
                         {"print_title_rows", "$3:$3"},
                         {"orientation", "landscape"},
                         {"paper", 9},
                         {"footer", "Страница &P от &N"}};
  const json margins = {{"left", 0.5}, {"right", 0.7}, {"top", 1.0}, {"bottom", 0.75}};

  const std::string xlsx = dir.File("print.xlsx");
  SaveBook(book, xlsx);
  const json from_xlsx = testing_support::PrintSettings(xlsx);
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(from_xlsx[key], value) << key;
  for (const auto& [key, value] : margins.items())
    EXPECT_DOUBLE_EQ(from_xlsx["margins"][key].get<double>(), value.get<double>()) << key;
  EXPECT_DOUBLE_EQ(from_xlsx["margins"]["footer"].get<double>(), 0.25);
  EXPECT_EQ(SelectedCell(xlsx), "A4\n");  // the first cell below the captions, as in the .xls

  const std::string xls = dir.File("print.xls");
  SaveBook(book, xls);
  const json from_xls = testing_support::PrintSettings(xls);
  for (const char* key : {"freeze", "autofilter", "print_title_rows"})
    EXPECT_EQ(from_xls[key], expected[key]) << key;
  // Gnumeric makes its filter, with buttons, only from the drawing objects of the .xls.
  for (const std::string& path : {xls, xlsx}) {
    const std::string gnumeric = dir.File("print.gnumeric");
    testing_support::RunCommand("ssconvert " + testing_support::ShellQuote(path) + " " +
                                testing_support::ShellQuote(gnumeric) + " 2>/dev/null");
    const std::string saved =
        testing_support::RunCommand("zcat " + testing_support::ShellQuote(gnumeric));
    EXPECT_NE(saved.find("<gnm:Filter Area=\"A3:F80\"/>"), std::string::npos) << path;
    EXPECT_NE(saved.find("<gnm:Filter Area=\"A1:B1\"/>"), std::string::npos) << path;
  }

  if (!testing_support::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  const std::string converted =
      testing_support::ConvertWithLibreOffice(xls, "xlsx", dir.path().string());
  const json from_lo = testing_support::PrintSettings(converted);
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(from_lo[key], value) << key;
  for (const auto& [key, value] : margins.items())
    EXPECT_NEAR(from_lo["margins"][key].get<double>(), value.get<double>(), 1e-6) << key;
  EXPECT_EQ(SelectedCell(converted), "A4\n");
}

// A footer holds any text the surface takes: what XML cannot hold gets the format's escape, a CR
// the character reference, and the .xlsx stays one that readers open; openpyxl, which decodes a
// footer's escapes, reads it back whole.
TEST(PrintSettings, AFooterOfAnyCharactersKeepsTheXlsxReadable) {
  TempDir dir;
  Book book;
  SheetBuilder(book, "Лист").Text(0, 0, u"x");
  const std::string footer("Стр. &P\r\x01\t_x0041_ \xEF\xBF\xBF");
  book.sheets[0].page_setup.center_footer = footer;
  const std::string path = dir.File("footer.xlsx");
  SaveBook(book, path);
  EXPECT_EQ(testing_support::PrintSettings(path)["footer"], footer);
  EXPECT_EQ(testing::SsconvertErrors(path, dir), "");
}

TEST(PrintSettings, ASheetWithoutThemHasTheDefaultsAndNoViewOrFilter) {
  TempDir dir;
  Book book;
  SheetBuilder(book, "Лист").Text(0, 0, u"x");
  for (const char* ext : {".xls", ".xlsx"}) {
    const std::string path = dir.File(std::string("plain") + ext);
    SaveBook(book, path);
    const json settings = testing_support::PrintSettings(path);
    EXPECT_EQ(settings["freeze"], nullptr) << ext;
    EXPECT_EQ(settings["autofilter"], nullptr) << ext;
    EXPECT_EQ(settings["print_title_rows"], nullptr) << ext;
    if (std::string(ext) == ".xlsx") {
      EXPECT_EQ(settings["orientation"], "portrait");
      EXPECT_EQ(settings["paper"], 9);
      EXPECT_EQ(settings["footer"], nullptr);
      EXPECT_DOUBLE_EQ(settings["margins"]["left"].get<double>(), 0.7);
      EXPECT_DOUBLE_EQ(settings["margins"]["header"].get<double>(), 0.3);
    }
  }
}

TEST(PrintSettings, FrozenColumnsAndRowsInXls) {
  // xlrd reads the PANE record itself: rows, columns, or both.
  TempDir dir;
  const struct {
    SheetView view;
    const char* freeze;
  } cases[] = {
      {{3, 0, true}, "A4"}, {{0, 2, true}, "C1"}, {{1, 1, true}, "B2"}, {{3, 0, false}, nullptr}};
  for (const auto& c : cases) {
    Book book;
    SheetBuilder(book, "Лист").Text(0, 0, u"x");
    book.sheets[0].view = c.view;
    const std::string path = dir.File("panes.xls");
    SaveBook(book, path);
    const json settings = testing_support::PrintSettings(path);
    EXPECT_EQ(settings["freeze"], c.freeze ? json(c.freeze) : json(nullptr))
        << c.view.split_rows << "," << c.view.split_columns;
  }
}

TEST(ColumnWidths, NeverBeyond255CharactersWithTheMargin) {
  TempDir dir;
  Book book;
  SheetBuilder sheet(book, "Лист");
  sheet.Text(0, 0, u"x");
  sheet.Columns(0, 0, 255, true);  // the widest a column can be given
  sheet.Columns(1, 1, 60, true);
  for (const char* ext : {".xls", ".xlsx"}) {
    const std::string path = dir.File(std::string("wide") + ext);
    SaveBook(book, path);
    EXPECT_LE(testing_support::PrintSettings(path)["max_width"].get<double>(), 255.0) << ext;
    EXPECT_NEAR(testing::Dump(path)["sheets"][0]["columns"][1]["width"].get<double>(), 60, 0.01)
        << ext;
  }
}

}  // namespace
}  // namespace sheets
