/*
 * Checks the helpers that set up an exported sheet's columns: splitting a caption list into field
 * names and captions, stepping from one column name to the next, and choosing a column's width.
 * Each test runs a table of inputs through one free function and shares no state with the others.
 * Only the width test needs a data set, because the width depends on the field's type.
 */
#include <gtest/gtest.h>

#include "export/uDM.h"
#include "platform/memdataset.h"

namespace exporter {
namespace {

using platform::AnsiString;
using platform::TFieldType;

// CR, LF and CRLF each end a line, and the first "=" splits it. Repeated names stay as separate
// entries in list order, and a 120-character caption is cut to 99.
TEST(CaptionList, SelectsLinesWithAnEqualsSign) {
  const AnsiString long_caption(120, 'x');
  struct Case {
    AnsiString list;
    std::vector<std::pair<AnsiString, AnsiString>> lines;
  } cases[] = {
      {"a=A\r\nb=B", {{"a", "A"}, {"b", "B"}}},
      {"a=A\rb=B\nc=C", {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
      {"a=A\r\r\nb=B\n\n", {{"a", "A"}, {"b", "B"}}},  // empty lines select nothing
      {"no equals sign\r\nx=X", {{"x", "X"}}},
      {"a=b=c", {{"a", "b=c"}}},      // the caption keeps a second "="
      {" a = A ", {{" a ", " A "}}},  // blanks belong to name and caption
      {"a=" + long_caption, {{"a", AnsiString(99, 'x')}}},
      {"=nameless", {{"", "nameless"}}},
      {"a=A\r\na=again", {{"a", "A"}, {"a", "again"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseCaptionList(c.list);
    // Stops the test on a count mismatch, since the loop below indexes c.lines by parsed's size.
    ASSERT_EQ(parsed.size(), c.lines.size()) << platform::AnsiToUtf8(c.list);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i].field_name, c.lines[i].first);
      EXPECT_EQ(parsed[i].caption, c.lines[i].second);
    }
  }
}

// A trailing Z wraps to A and carries left, so "AZ" gives "BA"; a name of Zs alone grows by a
// letter. Lower case comes back as upper case.
TEST(ColumnNames, FollowTheWorksheetsOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"A", "B"},     {"Y", "Z"},     {"Z", "AA"},  {"AY", "AZ"}, {"AZ", "BA"},
      {"BZ", "CA"},   {"ZY", "ZZ"},   {"az", "BA"}, {"b", "C"},   {"ZZ", "AAA"},
      {"AZZ", "BAA"}, {"XFC", "XFD"}, {"", "A"},
  };
  for (const auto& [name, next] : cases) EXPECT_EQ(NextColumnName(name), AnsiString(next)) << name;
  AnsiString name = "A";
  // 701 steps from column 1 pass the 26 one-letter and 676 two-letter names.
  for (int i = 1; i < 702; ++i) name = NextColumnName(name);
  EXPECT_EQ(name, AnsiString("ZZ"));  // the 702nd column
}

// The wider of the type's base and the caption's length wins: a string's base is 60, so 60
// characters give 60 and 61 give 61.
TEST(ColumnWidths, BaseByTypeOrTheCaptionWhenWider) {
  struct Case {
    TFieldType type;
    std::size_t caption_length;
    int width;
  } cases[] = {
      {TFieldType::ftString, 0, 60},    {TFieldType::ftString, 60, 60},
      {TFieldType::ftString, 61, 61},   {TFieldType::ftInteger, 18, 18},
      {TFieldType::ftInteger, 0, 8},    {TFieldType::ftSmallint, 8, 8},
      {TFieldType::ftCurrency, 3, 8},   {TFieldType::ftDate, 0, 17},
      {TFieldType::ftDateTime, 17, 17}, {TFieldType::ftBoolean, 5, 20},
      {TFieldType::ftFloat, 0, 20},     {TFieldType::ftBCD, 21, 21},
      {TFieldType::ftWord, 0, 20},      {TFieldType::ftLargeint, 0, 20},
      {TFieldType::ftUnknown, 0, 20},   {TFieldType::ftMemo, 0, 20},
      {TFieldType::ftTime, 0, 20},      {TFieldType::ftAutoInc, 0, 20},
  };
  for (const Case& c : cases) {
    // The caption is passed separately, so its length varies independently of the field's name.
    platform::TMemDataSet ds({{"f", c.type}});
    EXPECT_EQ(ColumnWidthFor(ds.Fields(0), AnsiString(c.caption_length, 'c')), c.width)
        << static_cast<int>(c.type) << " " << c.caption_length;
  }
}

}  // namespace
}  // namespace exporter
