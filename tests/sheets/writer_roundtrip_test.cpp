// Workbooks saved as .xls and .xlsx and read back by readers nobody here wrote: python3-xlrd,
// python3-openpyxl, and Gnumeric's ssconvert for warnings.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/strings.h"
#include "sheets/save.h"
#include "tests/sheets/writer_support.h"
#include "tests/support/read_back.h"

namespace sheets {
namespace {

using nlohmann::json;
using testing::Dump;
using testing::SheetBuilder;
using testing::TempDir;

// Colour integers, 0x00BBGGRR.
constexpr std::int32_t kBlack = 0x000000;
constexpr std::int32_t kRed = 0x0000FF;
constexpr std::int32_t kGreen = 0x00FF00;
constexpr std::int32_t kBlue = 0xFF0000;
constexpr std::int32_t kSilver = 0xC0C0C0;
constexpr std::int32_t kWhite = 0xFFFFFF;

// Every character of Windows-1251, NUL, CR, LF and tab among them.
std::u16string EveryCp1251Character() {
  std::u16string text;
  // The counter is an int because an unsigned char would wrap from 255 back to 0 and the loop
  // would never end. The string grows by one UTF-16 unit for each byte, so byte 0 puts a NUL
  // first, and the text has to be carried by length rather than up to a terminator.
  for (int b = 0; b < 256; ++b)
    text += static_cast<char16_t>(platform::cp1251::ToUnicode(static_cast<unsigned char>(b)));
  return text;
}

// The JSON strings hold UTF-8, so an expected text is converted before it is compared with what a
// reader printed.
std::string Utf8(std::u16string_view text) { return platform::WideToUtf8(text); }

// Takes a plain function pointer, so only lambdas without captures can be passed. The change is
// applied to a default Style, which means a case differs from the default look in just the fields
// its lambda sets.
Style With(void (*change)(Style&)) {
  Style s;
  change(s);
  return s;
}

// One cell to write and what a reader must show of it. The kind decides which of text and number
// is used; the other is filled with an empty string or 0. The expectation is matched by
// ExpectPart, so looks it does not name are not checked.
struct CellCase {
  const char* what;
  Style style;
  CellKind kind;
  std::u16string text;  // kText
  double number;        // kNumber, or the truth value of kBool
  json expected;        // what the reader shows of the cell, in part
  json expected_xlsx;   // where the .xlsx reader shows it otherwise; null when not
};

// Builds the table through the sheet that will hold the cells, because the number formats have to
// be registered with it before a Style can carry their ids.
std::vector<CellCase> CellCases(Book& book, SheetBuilder& sheet) {
  const std::uint32_t text_format = sheet.NumberFormat("@");
  const std::uint32_t three_places = sheet.NumberFormat("0.000");
  Style register_cell;  // how the register writes its data cells
  register_cell.font.color = kRed;
  register_cell.fill = kSilver;
  register_cell.border_style = LineStyle::kContinuous;
  register_cell.number_format = text_format;
  register_cell.valign = VAlign::kTop;
  register_cell.wrap = true;
  Style text_format_style;
  text_format_style.number_format = text_format;
  Style three_places_style;
  three_places_style.number_format = three_places;
  (void)book;

  // The letter takes one UTF-16 unit, so the cut at kMaxTextLength cannot fall inside a character.
  // The last 100 letters are expected to be dropped and the save to succeed all the same.
  const std::u16string long_text(kMaxTextLength + 100, u'ж');
  const json plain_border = {
      {"left", "none"}, {"right", "none"}, {"top", "none"}, {"bottom", "none"}};
  const auto border = [](const char* line) {
    return json{{"left", line}, {"right", line}, {"top", line}, {"bottom", line}};
  };
  // The weight is set together with a continuous style, as the default look is expected to have no
  // border at all.
  const auto line = [](LineWeight weight) {
    Style s;
    s.border_style = LineStyle::kContinuous;
    s.border_weight = weight;
    return s;
  };
  const auto text = [](const std::u16string& t) {
    return json{{"type", "text"}, {"value", Utf8(t)}};
  };

  // The position in this list fixes the cell: case i goes to row kFirstCaseRow + i of column B,
  // and the test derives the address from the same index. A case may therefore be inserted
  // anywhere without renumbering. Note that an empty text is expected back as a blank cell that
  // keeps its fill, just like a cell written as blank.
  return {
      {"every Windows-1251 character",
       {},
       CellKind::kText,
       EveryCp1251Character(),
       0,
       text(EveryCp1251Character()),
       nullptr},
      {"a character beyond the 16-bit range",
       {},
       CellKind::kText,
       u"нота \U0001D11E",
       0,
       text(u"нота \U0001D11E"),
       nullptr},
      {"a text longer than a cell holds",
       {},
       CellKind::kText,
       long_text,
       0,
       text(long_text.substr(0, kMaxTextLength)),
       nullptr},
      {"default look",
       {},
       CellKind::kText,
       u"обикновен",
       0,
       {{"style",
         {{"bold", false},
          {"color", nullptr},
          {"size", 11.0},
          {"fill", nullptr},
          {"border", plain_border},
          {"format", "General"},
          {"halign", "general"},
          {"valign", "bottom"},
          {"wrap", false}}}},
       nullptr},
      {"bold",
       With([](Style& s) { s.font.bold = true; }),
       CellKind::kText,
       u"удебелен",
       0,
       {{"style", {{"bold", true}}}},
       nullptr},
      {"red text",
       With([](Style& s) { s.font.color = kRed; }),
       CellKind::kText,
       u"червен",
       0,
       {{"style", {{"color", "FF0000"}}}},
       nullptr},
      {"blue text",
       With([](Style& s) { s.font.color = kBlue; }),
       CellKind::kText,
       u"син",
       0,
       {{"style", {{"color", "0000FF"}}}},
       nullptr},
      {"black text, set explicitly",
       With([](Style& s) { s.font.color = kBlack; }),
       CellKind::kText,
       u"черен",
       0,
       {{"style", {{"color", "000000"}}}},
       nullptr},
      {"6-point text",
       With([](Style& s) { s.font.size = 6; }),
       CellKind::kText,
       u"дребен",
       0,
       {{"style", {{"size", 6.0}}}},
       nullptr},
      {"silver fill",
       With([](Style& s) { s.fill = kSilver; }),
       CellKind::kText,
       u"сребро",
       0,
       {{"style", {{"fill", "C0C0C0"}}}},
       nullptr},
      {"green fill",
       With([](Style& s) { s.fill = kGreen; }),
       CellKind::kText,
       u"зелено",
       0,
       {{"style", {{"fill", "00FF00"}}}},
       nullptr},
      {"white fill",
       With([](Style& s) { s.fill = kWhite; }),
       CellKind::kText,
       u"бяло",
       0,
       {{"style", {{"fill", "FFFFFF"}}}},
       nullptr},
      {"colours outside the default palette",
       With([](Style& s) {
         // Values whose three bytes differ show up a swapped byte order, which greys would hide.
         // In 0x336699 blue is 33, green 66 and red 99, so the reader's red-first form is
         // "996633"; 0x123456 likewise becomes "563412".
         s.font.color = 0x336699;
         s.fill = 0x123456;
       }),
       CellKind::kText,
       u"друг цвят",
       0,
       {{"style", {{"color", "996633"}, {"fill", "563412"}}}},
       nullptr},
      {"thin borders",
       line(LineWeight::kThin),
       CellKind::kText,
       u"тънка",
       0,
       {{"style", {{"border", border("thin")}}}},
       nullptr},
      {"medium borders",
       line(LineWeight::kMedium),
       CellKind::kText,
       u"средна",
       0,
       {{"style", {{"border", border("medium")}}}},
       nullptr},
      {"thick borders",
       line(LineWeight::kThick),
       CellKind::kText,
       u"дебела",
       0,
       {{"style", {{"border", border("thick")}}}},
       nullptr},
      {"hairline borders",
       line(LineWeight::kHairline),
       CellKind::kText,
       u"косъм",
       0,
       {{"style", {{"border", border("hair")}}}},
       nullptr},
      {"text number format",
       text_format_style,
       CellKind::kText,
       u"0042",
       0,
       {{"type", "text"}, {"value", "0042"}, {"style", {{"format", "@"}}}},
       nullptr},
      {"custom number format",
       three_places_style,
       CellKind::kNumber,
       u"",
       3.25,
       {{"type", "number"}, {"value", 3.25}, {"style", {{"format", "0.000"}}}},
       nullptr},
      {"centred",
       With([](Style& s) { s.halign = HAlign::kCenter; }),
       CellKind::kText,
       u"център",
       0,
       {{"style", {{"halign", "center"}, {"valign", "bottom"}}}},
       nullptr},
      {"right, centred vertically",
       With([](Style& s) {
         s.halign = HAlign::kRight;
         s.valign = VAlign::kCenter;
       }),
       CellKind::kText,
       u"вдясно",
       0,
       {{"style", {{"halign", "right"}, {"valign", "center"}}}},
       nullptr},
      {"left, at the top, wrapped",
       With([](Style& s) {
         s.halign = HAlign::kLeft;
         s.valign = VAlign::kTop;
         s.wrap = true;
       }),
       CellKind::kText,
       u"горе",
       0,
       {{"style", {{"halign", "left"}, {"valign", "top"}, {"wrap", true}}}},
       nullptr},
      {"the register's data cell",
       register_cell,
       CellKind::kText,
       u"ред\r\nна регистъра",
       0,
       {{"value", "ред\r\nна регистъра"},
        {"style",
         {{"color", "FF0000"},
          {"fill", "C0C0C0"},
          {"border", border("thin")},
          {"format", "@"},
          {"valign", "top"},
          {"wrap", true}}}},
       nullptr},
      {"number",
       {},
       CellKind::kNumber,
       u"",
       -1234.5678,
       {{"type", "number"}, {"value", -1234.5678}},
       nullptr},
      {"truth value", {}, CellKind::kBool, u"", 1, {{"type", "bool"}, {"value", true}}, nullptr},
      {"#N/A",
       {},
       CellKind::kErrorNA,
       u"",
       0,
       {{"type", "error"}, {"value", "#N/A"}},
       {{"type", "formula"}, {"value", "=NA()"}}},
      {"blank with a fill",
       With([](Style& s) { s.fill = kGreen; }),
       CellKind::kBlank,
       u"",
       0,
       {{"type", "blank"}, {"style", {{"fill", "00FF00"}}}},
       nullptr},
      {"empty text",
       With([](Style& s) { s.fill = kSilver; }),
       CellKind::kText,
       u"",
       0,
       {{"type", "blank"}, {"style", {{"fill", "C0C0C0"}}}},
       nullptr},
  };
}

// Counted from 0, so the first case stands in B5. Rows 0, 2 and 3 are taken by the title and the
// two row height samples, and the cases must stay below them.
constexpr std::uint32_t kFirstCaseRow = 4;

// Where `expected` has a key, `actual` has the same value there.
void ExpectPart(const json& actual, const json& expected, const std::string& where) {
  // Anything but an object is compared whole, arrays and null included. An expected null thus
  // demands that the key is there and holds null, which is how the default look checks that no
  // colour or fill was set.
  if (!expected.is_object()) {
    EXPECT_EQ(actual, expected) << where;
    return;
  }
  for (const auto& [key, value] : expected.items()) {
    // Indexing a const json with a key it lacks is undefined, so the key is looked up first. A
    // missing one is reported as a failure and the loop goes on, so one run shows all the
    // differences of a cell.
    if (!actual.is_object() || !actual.contains(key)) {
      ADD_FAILURE() << where << ": no " << key << " in " << actual.dump();
      continue;
    }
    // The path grows with each level, so a failure deep in a cell reads like "title.style.bold".
    std::string path = where;
    path.append(".").append(key);
    ExpectPart(actual[key], value, path);
  }
}

// The parameter is the file extension with its dot. GoogleTest makes a fresh fixture for each
// test, so each one builds and saves its own book in its own folder, and the tests cannot disturb
// one another.
class RoundTrip : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    SheetBuilder sheet(book_, "Регистър");
    // The cases are kept in a member because the tests need the same list, in the same order, to
    // find the cells again after the save.
    cases_ = CellCases(book_, sheet);
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      const CellCase& c = cases_[i];
      const auto row = static_cast<std::uint32_t>(kFirstCaseRow + i);
      switch (c.kind) {
        case CellKind::kText: sheet.Text(row, 1, c.text, c.style); break;
        case CellKind::kNumber: sheet.Number(row, 1, c.number, c.style); break;
        // The table keeps a truth value as a number: 1 is written as true, 0 would be false.
        case CellKind::kBool: sheet.Bool(row, 1, c.number != 0, c.style); break;
        case CellKind::kErrorNA: sheet.NotAvailable(row, 1, c.style); break;
        case CellKind::kBlank: sheet.Blank(row, 1, c.style); break;
      }
    }
    // The rows above the cases serve SheetLayoutSurvives: a bold title merged over columns 0 to 9,
    // which reads back as A1:J1, one row with a set height, and one without to compare it with.
    Style bold;
    bold.font.bold = true;
    sheet.Text(0, 0, u"Заглавие", bold);
    sheet.Merge(0, 0, 0, 9);
    sheet.RowHeight(2, 38);
    sheet.Text(2, 0, u"висок ред");
    sheet.Text(3, 0, u"обикновен ред");
    Style column;
    column.border_style = LineStyle::kContinuous;
    column.number_format = sheet.NumberFormat("@");
    sheet.Columns(0, 0, 12, true, column);
    sheet.Columns(1, 1, 60, true, column);
    // The range runs to the last column the surface allows, while an .xls ends at column 256.
    // Saving as .xls must shorten a column format that reaches too far instead of refusing the
    // book.
    sheet.Columns(2, kMaxColumns - 1, kDefaultColumnWidth, false,
                  column);  // the whole rest of the row

    // A second sheet shows that names and cells are kept apart by sheet; its A1 holds 7 where the
    // first sheet has the title.
    SheetBuilder second(book_, "Втори лист");
    second.Number(0, 0, 7);

    path_ = dir_.File("book" + GetParam());
    // Comes last, since the tests look only at the saved file and anything added to the book
    // afterwards would not be in it.
    SaveBook(book_, path_);
  }

  bool xlsx() const { return GetParam() == ".xlsx"; }

  TempDir dir_;
  Book book_;
  std::vector<CellCase> cases_;
  std::string path_;
};

TEST_P(RoundTrip, CellsKeepValueAndLook) {
  const json dump = Dump(path_);
  const json& cells = dump["sheets"][0]["cells"];
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const CellCase& c = cases_[i];
    // Spreadsheet addresses count rows from 1, hence the extra 1: case 0 is in row index 4 and is
    // looked up as "B5".
    const std::string address = "B" + std::to_string(kFirstCaseRow + i + 1);
    // A fatal check, because the next statement indexes a const json with this address.
    ASSERT_TRUE(cells.contains(address)) << c.what;
    // The separate .xlsx expectation applies only where a case has one. That is the #N/A cell,
    // which the .xlsx reader shows as the formula "=NA()" and the .xls reader as an error value.
    ExpectPart(cells[address], xlsx() && !c.expected_xlsx.is_null() ? c.expected_xlsx : c.expected,
               c.what);
  }
}

TEST_P(RoundTrip, SheetLayoutSurvives) {
  const json dump = Dump(path_);
  // Fatal, since both sheets are indexed below.
  ASSERT_EQ(dump["sheets"].size(), 2u);
  const json& sheet = dump["sheets"][0];
  EXPECT_EQ(sheet["name"], "Регистър");
  EXPECT_EQ(dump["sheets"][1]["name"], "Втори лист");
  EXPECT_EQ(dump["sheets"][1]["cells"]["A1"]["value"], 7.0);

  EXPECT_EQ(sheet["merged"], json::array({"A1:J1"}));
  ExpectPart(sheet["cells"]["A1"], {{"value", "Заглавие"}, {"style", {{"bold", true}}}}, "title");

  // Rows in the dump are keyed by their number counted from 1, as text, so the height set on row
  // index 2 is found under "3".
  ExpectPart(sheet["rows"]["3"], {{"height", 38.0}, {"custom", true}}, "set row height");
  // A row without a height of its own may be left out of the dump. If it is listed, it must not be
  // marked as custom, or the height would no longer follow the contents.
  if (sheet["rows"].contains("4")) {
    EXPECT_EQ(sheet["rows"]["4"]["custom"], false) << sheet["rows"]["4"];
  }

  // Widths as the spreadsheet shows them; the column format of C reaches the last column.
  const json& columns = sheet["columns"];
  // One entry is expected for each range set, not one for each column, so columns C onwards must
  // come back as a single entry.
  ASSERT_EQ(columns.size(), 3u) << columns;
  const json column_look = {
      {"border", {{"left", "thin"}, {"right", "thin"}, {"top", "thin"}, {"bottom", "thin"}}},
      {"format", "@"}};
  ExpectPart(columns[0], {{"first", 1}, {"last", 1}, {"width", 12.0}, {"style", column_look}},
             "column A");
  ExpectPart(columns[1], {{"first", 2}, {"last", 2}, {"width", 60.0}, {"style", column_look}},
             "column B");
  // Column numbers count from 1 here, so index 2 is read as 3. The width is left out of this exact
  // match and checked below with a tolerance.
  ExpectPart(columns[2], {{"first", 3}, {"last", xlsx() ? 16384 : 256}, {"style", column_look}},
             "columns C on");
  EXPECT_NEAR(columns[2]["width"].get<double>(), kDefaultColumnWidth, 0.01);
}

TEST_P(RoundTrip, GnumericOpensWithoutWarnings) {
  EXPECT_EQ(testing::SsconvertErrors(path_, dir_), "");
}

// The dot is cut off because GoogleTest allows only letters, digits and underscores in a
// parameter's name; the tests end in "/xls" and "/xlsx".
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(".xls", ".xlsx"),
                         [](const auto& format) { return format.param.substr(1); });

// Texts that XML cannot carry as they are, or that hold what reads as the .xlsx format's escape
// "_xHHHH_", come back from both formats exactly, as python3-xlrd (which decodes the escapes) reads
// them. The texts are compared unit by unit in UTF-16, so lone surrogates can be told apart.
TEST(TextsReadBack, ExactlyFromBothFormats) {
  // Texts holding a NUL are built with an explicit length, as a bare literal would end at the
  // first NUL and "a\0b" would become "a". The escape look-alikes mix upper and lower case digits
  // with broken forms such as "_x0041 " and "_x004G_", which must come back untouched as well.
  const std::vector<std::u16string> common = {
      EveryCp1251Character(),
      std::u16string(u"a\0b", 3),
      std::u16string(1, u'\0'),
      u"_x0041_",
      u"x_x005F_y _X00ff_ _x005f_x0041_",
      u"__x0041__ _x0041 _x12_ _x004G_ _x",
      u"\r\n\r \x01\x1F\x7F",
      u"ж\uFFFE\uFFFF\U0001D11E",
      u"ж _x0416_ \x0B",
  };
  TempDir dir;
  for (const std::string extension : {".xls", ".xlsx"}) {
    // python3-xlrd cannot decode a lone surrogate in an .xls; the .xlsx keeps it all the same.
    std::vector<std::u16string> texts = common;
    // The spaces keep the surrogates apart; D800 directly followed by DC00 would be a valid pair
    // and no longer test lone ones. The text goes into this round's copy, so the common list stays
    // fit for .xls.
    if (extension == ".xlsx") texts.push_back(u"ж\xD800 \xDC00 \xDBFF");
    Book book;
    SheetBuilder sheet(book, "Текстове");
    for (std::size_t i = 0; i < texts.size(); ++i)
      sheet.Text(static_cast<std::uint32_t>(i), 0, texts[i]);
    const std::string path = dir.File("texts" + extension);
    SaveBook(book, path);
    // The script prints each text as the hex digits of its UTF-16LE bytes, because a lone
    // surrogate would not pass through JSON as a string. "surrogatepass" lets Python encode such a
    // unit instead of raising an error.
    const json read = json::parse(testing_support::RunCommand(
        "/usr/bin/python3 -c 'import json, sys, xlrd; s = "
        "xlrd.open_workbook(sys.argv[1]).sheet_by_index(0); "
        "print(json.dumps([s.cell_value(r, 0).encode(\"utf-16-le\", \"surrogatepass\").hex() "
        "for r in range(s.nrows)]))' " +
        testing_support::ShellQuote(path)));
    ASSERT_EQ(read.size(), texts.size()) << extension;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string hex;
      for (const char16_t unit : texts[i]) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The shifts give the low byte before the high one, matching the script's little-endian
        // order. For U+0416 they pick 1, 6, 0 and 4, so the letter becomes "1604".
        for (const int shift : {4, 0, 12, 8}) hex += kHex[unit >> shift & 15];
      }
      EXPECT_EQ(read[i], hex) << extension << ", text " << i;
    }
  }
}

// A CR in a text reads back as CR from the .xlsx in every reader: openpyxl and Gnumeric do not
// decode the format's escape "_x000D_", which is why it is written as a character reference.
// Gnumeric and LibreOffice are read through the .xls they convert it to, which xlrd reads as they
// hold it; openpyxl and xlrd read the .xlsx itself. LibreOffice holds a CR LF line end as LF, as it
// does from any file (from an .xls too).
TEST(TextsReadBack, CarriageReturnsAsCarriageReturnsInEveryReader) {
  // CRs stand at the end, alone, before an LF and next to spaces, the places where a reader that
  // normalises line ends or trims blanks would alter the text.
  const std::vector<std::u16string> texts = {
      u"1  Просрочена\r2  Изпълнена\r",  // the open tasks' lines
      u"\r", u"ред\r\nна регистъра",
      u"\r Ω\rω \r",  // wide, spaces beside the ends
  };
  TempDir dir;
  Book book;
  SheetBuilder sheet(book, "Редове");
  for (std::size_t i = 0; i < texts.size(); ++i)
    sheet.Text(static_cast<std::uint32_t>(i), 0, texts[i]);
  const std::string path = dir.File("lines.xlsx");
  SaveBook(book, path);

  // Runs a Python program with the file as its first argument and parses the JSON list it prints,
  // one value for each row of the first column. Both are shell-quoted, as the programs contain
  // spaces, quotes and semicolons.
  const auto column_a = [](const char* program, const std::string& file) {
    return json::parse(testing_support::RunCommand("/usr/bin/python3 -c " +
                                                   testing_support::ShellQuote(program) + " " +
                                                   testing_support::ShellQuote(file)));
  };
  // openpyxl counts rows and columns from 1, so the range ends at max_row + 1; xlrd below counts
  // from 0.
  constexpr const char* kOpenpyxl =
      "import json, sys, openpyxl; s = openpyxl.load_workbook(sys.argv[1]).worksheets[0]; "
      "print(json.dumps([s.cell(r, 1).value for r in range(1, s.max_row + 1)]))";
  constexpr const char* kXlrd =
      "import json, sys, xlrd; s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0); "
      "print(json.dumps([s.cell_value(r, 0) for r in range(s.nrows)]))";
  std::vector<std::pair<std::string, json>> read = {{"openpyxl", column_a(kOpenpyxl, path)},
                                                    {"xlrd", column_a(kXlrd, path)}};
  const std::string gnumeric = dir.File("gnumeric.xls");
  // The time limit keeps a hanging conversion from blocking the test run. The result is judged
  // only by reading the converted file.
  testing_support::RunCommand("timeout 120 ssconvert -T Gnumeric_Excel:excel_biff8 " +
                              testing_support::ShellQuote(path) + " " +
                              testing_support::ShellQuote(gnumeric) + " 2>/dev/null");
  read.emplace_back("Gnumeric", column_a(kXlrd, gnumeric));
  // LibreOffice is optional on the machine; without it the test still compares the other three
  // readers.
  if (testing_support::HaveLibreOffice())
    read.emplace_back("LibreOffice", column_a(kXlrd, testing_support::ConvertWithLibreOffice(
                                                         path, "xls", dir.path().string())));
  for (const auto& [reader, values] : read) {
    json expected = json::array();
    // The text is taken by value because it may be changed for one reader, and the next must start
    // from the original again.
    for (std::u16string text : texts) {
      if (reader == "LibreOffice")
        for (std::size_t at; (at = text.find(u"\r\n")) != std::u16string::npos;) text.erase(at, 1);
      expected.push_back(Utf8(text));
    }
    EXPECT_EQ(values, expected) << reader;
  }
}
}  // namespace
}  // namespace sheets
