#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "sheets/address.h"
#include "sheets/autofit.h"
#include "sheets/grid.h"
#include "sheets/model.h"

namespace sheets {
namespace {

// The engine's AutoFit over a sheet gives each column what FitColumnWidth gives for the same
// texts alone: wrapped ones in a column of its own width and in one of the default width,
// unwrapped and bold ones, the texts of a store large enough that most of them are read back
// from deflated blocks.
TEST(AutoFitColumns, AgreesWithFittingTheTextsAlone) {
  Book book;
  book.texts = TextStore(0);  // every full block deflated
  Sheet sheet = MakeSheet("Регистър");
  SetColumnWidth(sheet, 0, 0, 30);
  Style wrapped;
  wrapped.wrap = true;
  Style bold_wrapped = wrapped;
  bold_wrapped.font.bold = true;
  const std::uint32_t styles[] = {book.styles.Intern(wrapped), book.styles.Intern(bold_wrapped), 0};
  // Words of 1 to 12 letters, some texts wide, some with line ends: about 3 MB of texts, so
  // that the store spans blocks.
  std::vector<std::vector<FitText>> expected(3);
  std::vector<std::u16string> texts;
  texts.reserve(6000);
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  sheet.rows.resize(2000);
  for (std::uint32_t r = 0; r < 2000; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      const std::uint32_t style_id = styles[(r + c) % 3];
      std::u16string& text = texts.emplace_back();
      // The unwrapped texts a short word each, so that the wrapped ones decide the widths.
      const std::uint32_t words = style_id == 0 ? 1 : 1 + next() % 200;
      for (std::uint32_t w = 0; w < words; ++w) {
        if (w > 0) text += next() % 40 == 0 ? u"\r\n" : u" ";
        text.append(1 + next() % (style_id == 0 ? 6 : 12), r % 50 == 0 ? u'Ω' : u'д');
      }
      Cell cell;
      cell.column = c;
      cell.style = style_id;
      cell.kind = CellKind::kText;
      cell.text = book.texts.Add(text);
      sheet.rows[r].cells.push_back(cell);
      const Style& style = book.styles.Get(cell.style);
      expected[c].push_back({text, style.wrap, {style.font.size, style.font.bold}});
    }
  }
  const double widths[] = {30, kDefaultColumnWidth, kDefaultColumnWidth};
  AutoFitColumns(sheet, book.texts, book.styles, 0, 2);
  for (std::uint32_t c = 0; c < 3; ++c) {
    EXPECT_DOUBLE_EQ(ColumnAt(sheet, c).width, FitColumnWidth(expected[c], widths[c])) << c;
    EXPECT_GT(ColumnAt(sheet, c).width, 7) << c;  // more than the unwrapped texts ask
    EXPECT_LE(ColumnAt(sheet, c).width, widths[c]) << c;
  }
}

// A cell keeps its style's id in 15 bits: the table refuses the style past them, and keeps
// giving the ones it holds.
TEST(StyleTable, HoldsAtMostTheStylesACellCanName) {
  StyleTable table;
  const auto style = [](std::size_t i) {
    Style s;
    s.font.size = 12 + static_cast<double>(i) / 64;  // never the default 11
    return s;
  };
  for (std::size_t i = 1; i < kMaxStyles; ++i) ASSERT_EQ(table.Intern(style(i)), i);
  EXPECT_THROW(table.Intern(style(kMaxStyles)), platform::EOleException);
  EXPECT_EQ(table.size(), kMaxStyles);
  EXPECT_EQ(table.Intern(style(kMaxStyles - 1)), kMaxStyles - 1);
  EXPECT_EQ(table.Intern(Style{}), 0u);

  Cell cell;
  cell.style = table.Intern(style(kMaxStyles - 1));
  cell.column = kMaxColumns - 1;
  cell.kind = CellKind::kNumber;
  cell.set_number(-0.1);
  EXPECT_EQ(cell.style, kMaxStyles - 1);
  EXPECT_EQ(cell.column, kMaxColumns - 1);
  EXPECT_EQ(cell.kind, CellKind::kNumber);
  EXPECT_EQ(cell.number(), -0.1);
}

struct GoodReference {
  const char16_t* text;
  Rect rect;
};

TEST(Reference, ReadsCellsRectanglesColumnsAndRows) {
  const GoodReference cases[] = {
      {u"A1", {0, 0, 0, 0}},
      {u"j12", {11, 9, 11, 9}},
      {u"$B$3", {2, 1, 2, 1}},
      {u"XFD1048576", {kMaxRows - 1, kMaxColumns - 1, kMaxRows - 1, kMaxColumns - 1}},
      {u"C4:A1", {0, 0, 3, 2}},
      {u"A:C", {0, 0, kMaxRows - 1, 2}},
      {u"$b:$B", {0, 1, kMaxRows - 1, 1}},
      {u"3:5", {2, 0, 4, kMaxColumns - 1}},
      {u"AA100", {99, 26, 99, 26}},
  };
  for (const auto& c : cases) {
    const Rect r = ParseReference(c.text);
    EXPECT_TRUE(r.first_row == c.rect.first_row && r.first_column == c.rect.first_column &&
                r.last_row == c.rect.last_row && r.last_column == c.rect.last_column)
        << platform::WideToUtf8(c.text);
  }
}

TEST(Reference, RejectsWhatNamesNoCell) {
  for (const char16_t* text :
       {u"", u"A0", u"XFE1", u"A1048577", u"1A", u"A", u"7", u"A1:", u":A1", u"A1:B", u"AAAA1",
        u" A1", u"A1 ", u"A$", u"$$A1", u"A-1", u"Б1", u"A01:B2:C3"}) {
    EXPECT_THROW(ParseReference(text), platform::EOleException) << platform::WideToUtf8(text);
  }
}

}  // namespace
}  // namespace sheets
