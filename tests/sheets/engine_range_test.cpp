// Range semantics where effects combine: formats over whole columns and over cells that have their
// own, merged areas, array writes, and the properties that each set leaves alone.
#include <cmath>
#include <functional>
#include <limits>

#include "platform/exceptions.h"
#include "tests/sheets/engine_fixture.h"

namespace sheets_test {
namespace {

using sheets::CellKind;
using sheets::LineStyle;
using sheets::LineWeight;
using sheets::VAlign;

using RangeTest = EngineTest;

// A1 and B2 get formats and a value of their own first, so the format over all columns has to be
// combined with them property by property. Z900 and XFD1048576, the sheet's last cell, never get a
// cell and must answer from the columns' style.
TEST_F(RangeTest, FormatOnAllColumnsReachesEveryCellAndKeepsWhatCellsHad) {
  Range("A1")->Font()->SetBold(true);
  Range("A1")->Interior()->SetColor(255);
  Range("B2")->SetValue2(Text("x"));
  Range("B2")->SetNumberFormat(u"@");

  const auto all = sheet->Columns();
  // A weight by itself already draws a continuous line, so setting the line style next must leave
  // the thin weight as it is.
  all->Borders()->SetWeight(excel::xlThin);
  all->Borders()->SetLineStyle(excel::xlContinuous);
  all->SetVerticalAlignment(excel::xlTop);

  EXPECT_TRUE(StyleOf("A1").font.bold);
  EXPECT_EQ(StyleOf("A1").fill, 255);
  EXPECT_EQ(Range("B2")->NumberFormat(), u"@");
  EXPECT_EQ(TextOf("B2"), "x");
  for (const char* cell : {"A1", "B2", "Z900", "XFD1048576"}) {
    EXPECT_EQ(StyleOf(cell).border_style, LineStyle::kContinuous) << cell;
    EXPECT_EQ(StyleOf(cell).border_weight, LineWeight::kThin) << cell;
    EXPECT_EQ(StyleOf(cell).valign, VAlign::kTop) << cell;
  }
  EXPECT_EQ(Range("Q50")->VerticalAlignment(), excel::xlTop);
  // The empty cells were reached through the columns, not made one by one.
  EXPECT_EQ(Model().rows.size(), 2u);
  // Row 1 still holds A1 alone; formatting cell by cell would have filled it out to column XFD.
  EXPECT_EQ(Model().rows[0].cells.size(), 1u);

  // A cell made afterwards starts from the columns' style, not from the default one.
  Range("C7")->SetValue2(Text("later"));
  EXPECT_EQ(StyleOf("C7").valign, VAlign::kTop);
  EXPECT_EQ(StyleOf("C7").border_style, LineStyle::kContinuous);
  // Bold was A1's own format, so it must not have leaked into the style that the columns hand to
  // new cells.
  EXPECT_FALSE(StyleOf("C7").font.bold);
}

TEST_F(RangeTest, WholeColumnFormatReachesLaterCellsOfThoseColumnsOnly) {
  Range("C4")->EntireColumn()->SetNumberFormat(u"@");
  Range("E:E")->Font()->SetBold(true);
  // One write makes six cells in a row whose columns differ in style: C is text format, E is bold,
  // the others are default. Each cell has to look up its own column instead of sharing the style
  // of the first.
  Range("A100", "F100")->SetValue2(Array(0, u"a", u"b", u"c", u"d", u"e", u"f"));
  // C2 is made after row 100 yet lies above it, so the column's style must not depend on the order
  // in which rows appear.
  Range("C2")->SetValue2(Text("above"));

  EXPECT_EQ(Range("C100")->NumberFormat(), u"@");
  EXPECT_EQ(Range("C2")->NumberFormat(), u"@");
  EXPECT_EQ(Range("B100")->NumberFormat(), u"General");
  EXPECT_EQ(Range("D100")->NumberFormat(), u"General");
  EXPECT_TRUE(Range("E100")->Font()->Bold());
  EXPECT_FALSE(Range("F100")->Font()->Bold());
  // The runs of columns stay few: A:B, C, D, E, F:XFD.
  EXPECT_EQ(Model().columns.size(), 5u);

  // Cells added after a row's last ones start from their own columns' styles too.
  Range("G:G")->Font()->SetBold(true);
  // A100 to F100 exist by now while G100 and H100 do not, so this one call both changes cells and
  // appends them. G100 must take bold from its column before the fill is added, and H100 must not
  // inherit it from its neighbour.
  Range("A100", "H100")->Interior()->SetColor(255);
  EXPECT_TRUE(Range("G100")->Font()->Bold());
  EXPECT_FALSE(Range("H100")->Font()->Bold());
  EXPECT_EQ(Range("H100")->Interior()->Color(), 255);
  EXPECT_TRUE(Range("E100")->Font()->Bold());
  EXPECT_EQ(TextOf("F100"), "f");
}

TEST_F(RangeTest, MergedRangeShowsItsFirstCellsValueOnly) {
  Range("A1", "C1")->SetValue2(Array(0, u"first", u"second", u"third"));
  Range("B1")->Font()->SetBold(true);
  const auto title = Range("A1", "C1");
  // With false the whole rectangle becomes one area; the last step of this test passes true, which
  // makes one area for each row.
  title->Merge(false);
  EXPECT_EQ(TextOf("A1"), "first");
  EXPECT_EQ(KindOf("B1"), CellKind::kBlank);
  EXPECT_EQ(KindOf("C1"), CellKind::kBlank);
  EXPECT_TRUE(StyleOf("B1").font.bold) << "merging clears values, not formats";

  title->SetValue2(Text("Title"));
  // The title range spans three cells, but reading its value gives that of A1, the only one that
  // can hold any.
  EXPECT_EQ(title->Value2(), Text("Title"));
  EXPECT_EQ(KindOf("B1"), CellKind::kBlank);
  Range("C1")->SetValue2(Text("hidden"));
  EXPECT_EQ(KindOf("C1"), CellKind::kBlank) << "a merged area's other cells hold nothing";

  // A merge over part of an existing one takes it in whole; a single cell is no merged area.
  Range("C1", "D2")->Merge(false);
  Range("F1")->Merge(false);
  // C1:D2 overlaps A1:C1, so both become the enclosing rectangle A1:D2, which is rows 0 to 1 and
  // columns 0 to 3 counted from zero. F1 adds nothing, hence one area.
  ASSERT_EQ(Model().merged.size(), 1u);
  const sheets::Rect& m = Model().merged[0];
  EXPECT_EQ(m.first_row, 0u);
  EXPECT_EQ(m.first_column, 0u);
  EXPECT_EQ(m.last_row, 1u);
  EXPECT_EQ(m.last_column, 3u);

  // A5:C6 has two rows and so gives two areas, which with A1:D2 from before makes three.
  Range("A5", "C6")->Merge(true);
  EXPECT_EQ(Model().merged.size(), 3u) << "across merges each row on its own";
}

TEST_F(RangeTest, ArrayFillsTheFirstRowFromTheLeft) {
  struct Case {
    const char *cell1, *cell2;
    int low;
    const char* expected;  // B2..F2 and B3: t(ext), n(#N/A), -(no value)
  };
  // The array always has three elements. Over B2:F2 they fill B, C and D, and E and F get #N/A;
  // over B2:C2 the third is dropped, so D2 stays without a value. B3 is looked at in each case to
  // show that a second row is not filled.
  const Case cases[] = {
      {"B2", "F2", 0, "tttnn-"},  // shorter than the range: #N/A beyond its end
      {"B2", "C2", 0, "tt----"},  // longer: the rest is dropped
      {"B2", "D3", 0, "ttt---"},  // two rows: the first is filled
      {"B2", "D2", 5, "ttt---"},  // any lower bound
  };
  for (const Case& c : cases) {
    // A new book for each case keeps values written by the case before out of the pattern.
    NewBook();
    Range(c.cell1, c.cell2)->SetValue2(Array(c.low, u"a", u"b", u"c"));
    std::string got;
    for (const char* cell : {"B2", "C2", "D2", "E2", "F2", "B3"}) {
      const CellKind k = KindOf(cell);
      got += k == CellKind::kText ? 't' : k == CellKind::kErrorNA ? 'n' : '-';
    }
    EXPECT_EQ(got, c.expected) << c.cell1 << ":" << c.cell2 << " low " << c.low;
    // Position 2 of the pattern is D2, the place of the third element. Checking its text shows
    // that elements land in order, which the letters for kinds alone cannot tell.
    EXPECT_EQ(TextOf("D2"), got[2] == 't' ? "c" : "");
  }
}

TEST_F(RangeTest, ArrayElementsKeepTheirTypes) {
  Range("A1", "E1")->SetValue2(Array(0, u"text", 7, 2.5, true, OleVariant()));
  EXPECT_EQ(Range("A1")->Value2(), Text("text"));
  // Integers come back as doubles, so the 7 that went in is compared with 7.0.
  EXPECT_EQ(Range("B1")->Value2(), OleVariant(7.0));
  EXPECT_EQ(Range("C1")->Value2(), OleVariant(2.5));
  EXPECT_EQ(Range("D1")->Value2(), OleVariant(true));
  // An empty element inside the array leaves its cell blank, unlike a position past the array's
  // end, which becomes #N/A.
  EXPECT_EQ(KindOf("E1"), CellKind::kBlank);
}

TEST_F(RangeTest, ValueSetsEveryCellAndEmptyClearsWithoutTouchingFormats) {
  Range("A1", "B2")->SetValue2(Text("x"));
  for (const char* cell : {"A1", "B1", "A2", "B2"}) EXPECT_EQ(TextOf(cell), "x") << cell;
  EXPECT_EQ(sheets::ModelOf(book).texts.size(), 1u) << "one text serves the whole range";

  Range("A1", "B2")->Font()->SetBold(true);
  Range("A1", "B2")->SetValue2(OleVariant());
  EXPECT_EQ(KindOf("B2"), CellKind::kBlank);
  EXPECT_TRUE(StyleOf("B2").font.bold);
  // Null clears as Empty does. D4:E5 had no cells, so the row count stays at the two rows that
  // A1:B2 made.
  Range("D4", "E5")->SetValue2(OleVariant::Null());
  EXPECT_EQ(Model().rows.size(), 2u) << "clearing empty cells makes none";
}

TEST_F(RangeTest, TextsLongerThanACellHoldsAreCut) {
  Range("A1")->SetValue2(OleVariant(std::u16string(40000, u'я')));
  // The limit of 32767 counts UTF-16 units. This letter takes two bytes in UTF-8, so a cut
  // measured in UTF-8 bytes would keep only about half as many and fail here.
  EXPECT_EQ(Range("A1")->Value2().AsString(), std::u16string(32767, u'я'));
}

// The ranges overlap on purpose, so that neighbouring cells end with different mixes. C1, for
// instance, gets bold from the first call, colour 255 from the second and its fill from the third,
// and each call must keep what the earlier ones set.
TEST_F(RangeTest, PropertySetOnARangeKeepsTheCellsOtherProperties) {
  Range("A1", "C1")->Font()->SetBold(true);
  Range("B1", "D1")->Font()->SetColor(255);
  Range("C1", "E1")->Interior()->SetColor(0xC0C0C0);
  Range("A1", "E1")->SetWrapText(true);
  Range("D1")->Font()->SetSize(6);
  // Values are written after most of the formats, so a write that reset a cell's style would show
  // up in the table below.
  Range("A1", "E1")->SetValue2(Array(0, u"a", u"b", u"c", u"d", u"e"));
  Range("E1")->Font()->SetColor(0);

  struct Expected {
    const char* cell;
    bool bold;
    std::int32_t color;
    std::int32_t fill;
    double size;
  };
  const Expected cells[] = {
      {"A1", true, sheets::kAutomatic, sheets::kAutomatic, 11},
      {"B1", true, 255, sheets::kAutomatic, 11},
      {"C1", true, 255, 0xC0C0C0, 11},
      {"D1", false, 255, 0xC0C0C0, 6},
      {"E1", false, 0, 0xC0C0C0, 11},  // explicit black is not automatic
  };
  for (const Expected& e : cells) {
    const sheets::Style& s = StyleOf(e.cell);
    EXPECT_EQ(s.font.bold, e.bold) << e.cell;
    EXPECT_EQ(s.font.color, e.color) << e.cell;
    EXPECT_EQ(s.fill, e.fill) << e.cell;
    EXPECT_EQ(s.font.size, e.size) << e.cell;
    EXPECT_TRUE(s.wrap) << e.cell;
    // The expected letter follows from the column name: for C1 it is 'a' plus 2, or "c".
    EXPECT_EQ(TextOf(e.cell), std::string(1, static_cast<char>('a' + (e.cell[0] - 'A')))) << e.cell;
  }
  // Reading a property gives the first cell's; automatic colours read as they show.
  EXPECT_EQ(Range("B1", "E1")->Font()->Color(), 255);
  EXPECT_EQ(Range("A1")->Font()->Color(), 0);
  EXPECT_EQ(Range("A1")->Interior()->Color(), 0xFFFFFF);
  EXPECT_EQ(Range("C1")->Interior()->Color(), 0xC0C0C0);
  EXPECT_EQ(Range("D1", "E1")->Font()->Size(), 6);
}

TEST_F(RangeTest, BordersWeightDrawsLinesAndLineStyleNoneRemovesThem) {
  const auto borders = Range("B2", "C3")->Borders();
  EXPECT_EQ(borders->LineStyle(), excel::xlLineStyleNone);
  borders->SetWeight(excel::xlMedium);
  EXPECT_EQ(StyleOf("C3").border_style, LineStyle::kContinuous);
  EXPECT_EQ(borders->Weight(), excel::xlMedium);
  EXPECT_EQ(borders->LineStyle(), excel::xlContinuous);
  // Borders belong to each cell, so removing the lines of C3 must leave those of B2, set through
  // the same range, in place.
  Range("C3")->Borders()->SetLineStyle(excel::xlLineStyleNone);
  EXPECT_EQ(StyleOf("C3").border_style, LineStyle::kNone);
  EXPECT_EQ(StyleOf("B2").border_style, LineStyle::kContinuous);
}

TEST_F(RangeTest, ColumnWidthSetsItsColumnsAndRowHeightItsRows) {
  Range("B3", "D3")->SetColumnWidth(20);
  Range("A4", "A6")->SetRowHeight(38);

  // C9 lies outside B3:D3 but in one of its columns, so it reads the new width. Likewise Z5 below
  // reads the height given through A4:A6, while the rows and columns just outside keep their
  // defaults.
  EXPECT_EQ(Range("C9")->ColumnWidth(), 20);
  EXPECT_EQ(sheets::ColumnAt(Model(), 3).width, 20);
  EXPECT_TRUE(sheets::ColumnAt(Model(), 1).custom_width);
  EXPECT_EQ(Range("A1")->ColumnWidth(), sheets::kDefaultColumnWidth);
  EXPECT_EQ(Range("E1")->ColumnWidth(), sheets::kDefaultColumnWidth);
  EXPECT_EQ(Range("Z5")->RowHeight(), 38);
  EXPECT_TRUE(Model().rows[5].custom_height);
  EXPECT_EQ(Range("A3")->RowHeight(), sheets::kDefaultRowHeight);
  EXPECT_EQ(Range("A7")->RowHeight(), sheets::kDefaultRowHeight);
}

// A height past what a row holds fails; a wrapped row of text without a height of its own gets
// the most a row holds, as the application has grown it with its text. Other rows keep theirs.
TEST_F(RangeTest, ARowHeightPastTheLimitFailsButFillsAWrappedRow) {
  Range("A1", "B4")->SetValue2(Text("дълъг текст"));
  Range("A1", "B4")->SetWrapText(true);
  Range("A2")->SetWrapText(false);
  Range("B2")->SetWrapText(false);  // row 2 holds no wrapped text
  Range("A3", "B3")->SetRowHeight(30);
  Range("A5", "B5")->SetValue2(Text(""));
  Range("A5", "B5")->SetWrapText(true);  // an empty text needs no room
  EXPECT_THROW(Range("A1", "B5")->SetRowHeight(410), platform::EOleException);
  EXPECT_EQ(Range("A1")->RowHeight(), sheets::kMaxRowHeight);
  EXPECT_TRUE(Model().rows[0].custom_height);
  EXPECT_EQ(Range("A2")->RowHeight(), sheets::kDefaultRowHeight);
  EXPECT_EQ(Range("A3")->RowHeight(), 30);
  EXPECT_EQ(Range("A4")->RowHeight(), sheets::kMaxRowHeight);
  EXPECT_EQ(Range("A5")->RowHeight(), sheets::kDefaultRowHeight);
  // Only the range's own columns count.
  Range("D7")->SetValue2(Text("вдясно"));
  Range("D7")->SetWrapText(true);
  EXPECT_THROW(Range("A7", "C7")->SetRowHeight(500), platform::EOleException);
  EXPECT_EQ(Range("A7")->RowHeight(), sheets::kDefaultRowHeight);
}

// The expected width is the character count of the longest line, times size/11, times 1.1 if bold,
// plus 1. A2 breaks at both "\r\n" and "\n", so its longest line has 10 characters and gives 11;
// C1 has 5 at 22 points, which also gives 11.
TEST_F(RangeTest, AutoFitWidensToTheLongestLineOfTheUnmergedTexts) {
  Range("A1")->SetValue2(Text("12345"));
  Range("A2")->SetValue2(Text("1234567890\r\nabc\nxy"));
  Range("A3")->SetValue2(OleVariant(1234567890123.0));  // numbers are not texts
  Range("B1")->SetValue2(Text("abcdefghij"));
  Range("B1")->Font()->SetBold(true);
  Range("C1")->SetValue2(Text("abcde"));
  Range("C1")->Font()->SetSize(22);
  Range("D1")->SetValue2(Text("a long title over two columns"));
  Range("D1", "E1")->Merge(false);
  Range("F1")->SetValue2(OleVariant(std::u16string(300, u'ш')));
  Range("G1")->SetValue2(Text(""));
  Range("H1")->SetColumnWidth(3);

  sheet->Columns()->AutoFit();

  const double expected[] = {
      10 + 1,                       // A: the longest line of A2
      10 * 1.1 + 1,                 // B: bold
      5 * 2.0 + 1,                  // C: 22 points
      sheets::kDefaultColumnWidth,  // D: its text is merged
      sheets::kDefaultColumnWidth,  // E: nothing
      255,                          // F: at most 255
      sheets::kDefaultColumnWidth,  // G: an empty text
      3,                            // H: no text keeps its own width
  };
  for (std::uint32_t c = 0; c < std::size(expected); ++c)
    EXPECT_DOUBLE_EQ(sheets::ColumnAt(Model(), c).width, expected[c]) << "column " << c;

  // Fitting also narrows: with one-character texts left, column A goes from 11 to 2, and the
  // 13-digit number in A3 still does not count.
  Range("A1")->SetValue2(Text("x"));
  Range("A2")->SetValue2(Text("y"));
  Range("A9")->EntireColumn()->AutoFit();
  EXPECT_DOUBLE_EQ(sheets::ColumnAt(Model(), 0).width, 2);
  // AutoFit takes whole columns; a block of cells such as A1:B2 raises.
  EXPECT_THROW(Range("A1", "B2")->AutoFit(), platform::EOleException);
}

TEST_F(RangeTest, RangeIsTheRectangleOfBothNames) {
  // The corners may come in either order and either letter case: this is A1:C3, three rows of
  // three cells.
  Range("C3", "a1")->SetValue2(Text("x"));
  EXPECT_EQ(Model().rows.size(), 3u);
  EXPECT_EQ(Model().rows[2].cells.size(), 3u);
  Range("E5", "")->SetValue2(Text("single"));
  EXPECT_EQ(TextOf("E5"), "single");
  // One name the same as in the call before, the other not: each call names its own rectangle.
  Range("A7", "B7")->SetValue2(Text("p"));
  Range("A7", "C7")->SetValue2(Text("q"));
  Range("A7", "")->SetValue2(Text("r"));
  Range("D7", "C7")->SetValue2(Text("s"));
  EXPECT_EQ(TextOf("A7"), "r");
  EXPECT_EQ(TextOf("B7"), "q");
  EXPECT_EQ(TextOf("C7"), "s");
  EXPECT_EQ(TextOf("D7"), "s");
  EXPECT_THROW(Range("A0", "B2"), platform::EOleException);
  // XFE is one column past XFD, the last one.
  EXPECT_THROW(Range("A1", "XFE1"), platform::EOleException);
}

// Most values sit just outside a limit, such as 0x1000000 above white at 0xFFFFFF. In the nested
// array a valid "a" comes before the bad element, so the whole array must be checked before
// anything is stored.
TEST_F(RangeTest, InvalidSettingsRaiseAndChangeNothing) {
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"colour above white", [&] { Range("A1")->Interior()->SetColor(0x1000000); }},
      {"negative colour", [&] { Range("A1")->Font()->SetColor(-1); }},
      {"font size 0", [&] { Range("A1")->Font()->SetSize(0); }},
      {"font size 410", [&] { Range("A1")->Font()->SetSize(410); }},
      {"border weight 3", [&] { Range("A1")->Borders()->SetWeight(3); }},
      {"dashed line", [&] { Range("A1")->Borders()->SetLineStyle(-4115); }},
      {"justified", [&] { Range("A1")->SetHorizontalAlignment(-4130); }},
      {"vertical left", [&] { Range("A1")->SetVerticalAlignment(excel::xlLeft); }},
      {"width 256", [&] { Range("A1")->SetColumnWidth(256); }},
      {"width -1", [&] { Range("A1")->SetColumnWidth(-1); }},
      {"width NaN", [&] { Range("A1")->SetColumnWidth(std::nan("")); }},
      {"height 410", [&] { Range("A1")->SetRowHeight(410); }},
      {"infinite number",
       [&] { Range("A1")->SetValue2(OleVariant(std::numeric_limits<double>::infinity())); }},
      {"array in an array", [&] { Range("A1", "C1")->SetValue2(Array(0, u"a", Array(0, u"b"))); }},
  };
  for (const auto& [what, call] : calls) EXPECT_THROW(call(), platform::EOleException) << what;
  // A refused call leaves no trace: no row made, only the one style a new book starts with, no
  // text kept, and the book still counted as saved.
  EXPECT_TRUE(Model().rows.empty());
  EXPECT_EQ(sheets::ModelOf(book).styles.size(), 1u);
  EXPECT_EQ(sheets::ModelOf(book).texts.size(), 0u);
  EXPECT_TRUE(book->Saved(0));
}

}  // namespace
}  // namespace sheets_test
