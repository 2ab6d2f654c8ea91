#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "sheets/address.h"
#include "sheets/model.h"

namespace sheets {
namespace {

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
