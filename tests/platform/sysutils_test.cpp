/*
 * Pins down the number, text and file name helpers, mostly through tables of input and expected
 * result. The cases sit at the edges: the ends of the 64-bit range, empty texts, missing or
 * mistyped arguments and names without an extension. Input that cannot be converted is expected to
 * throw EConvertError and not to give a partial result.
 */
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <utility>

#include "platform/exceptions.h"

namespace platform {
namespace {

TEST(SysUtils, IntToStr) {
  EXPECT_EQ(IntToStr(0), AnsiString("0"));
  EXPECT_EQ(IntToStr(-12), AnsiString("-12"));
  // The lowest value has no positive counterpart in 64 bits, so an implementation that negates
  // first would overflow here.
  EXPECT_EQ(IntToStr(std::numeric_limits<std::int64_t>::min()), AnsiString("-9223372036854775808"));
}

TEST(SysUtils, ThousandsPutsACommaBetweenEveryThreeDigits) {
  // Groups are counted from the right and the sign is no digit: -999 gets no comma, while -123456
  // becomes "-123,456".
  for (const auto& [n, text] :
       std::initializer_list<std::pair<std::int64_t, const char*>>{{0, "0"},
                                                                   {999, "999"},
                                                                   {1000, "1,000"},
                                                                   {65536, "65,536"},
                                                                   {1234567, "1,234,567"},
                                                                   {-999, "-999"},
                                                                   {-123456, "-123,456"}})
    EXPECT_EQ(Thousands(n), text) << n;
}

TEST(SysUtils, StrToInt64AcceptsOnlyDecimalWholeNumbers) {
  EXPECT_EQ(StrToInt64("42"), 42);
  EXPECT_EQ(StrToInt64("-7"), -7);
  EXPECT_EQ(StrToInt64("007"), 7);
  EXPECT_EQ(StrToInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // The whole text has to be a number, so one that merely begins with digits throws instead of
  // giving 1. Blanks, a plus sign, hexadecimal and exponents are refused too, as is
  // 9223372036854775808, one above the highest value.
  for (const char* bad : {"", "-", "+1", " 1", "1 ", "1.0", "0x10", "1e3", "9223372036854775808",
                          "1) or (1=1", "1;drop table resols"})
    EXPECT_THROW(StrToInt64(bad), EConvertError) << bad;
}

TEST(SysUtils, FormatFillsNumbersAndTexts) {
  const AnsiString line =
      Format("%d %s %s към %s : %s"_cp,
             {std::int64_t{3}, AnsiString(" В срок     [A]"_cp), AnsiString("05.03.24"),
              AnsiString("Иван"_cp), AnsiString("текст"_cp)});
  // Two blanks follow the 3, one from the pattern and one that begins the argument: texts go in
  // untrimmed.
  EXPECT_EQ(AnsiToUtf8(line), "3  В срок     [A] 05.03.24 към Иван : текст");
  EXPECT_EQ(Format("100%% %s", {AnsiString("done")}), AnsiString("100% done"));
  // A % before another letter, or at the end, stands for itself.
  EXPECT_EQ(Format("%x%d%", {std::int64_t{-12}}), AnsiString("%x-12%"));
  // The longest numbers fill the room the line is made in.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // Each number takes 20 characters, the sign and 19 digits, so the result is 40 long.
  EXPECT_EQ(Format("%d%d", {lowest, lowest}),
            AnsiString("-9223372036854775808-9223372036854775808"));
  // An argument of the wrong kind throws, and so does a placeholder with no argument left for it.
  EXPECT_THROW(Format("%d", {AnsiString("x")}), EConvertError);
  EXPECT_THROW(Format("%s %s", {AnsiString("x")}), EConvertError);
}

TEST(SysUtils, StringReplaceTakesTheFirstOccurrenceOnly) {
  EXPECT_EQ(StringReplace("a\nb\nc", "\n", " "), AnsiString("a b\nc"));
  EXPECT_EQ(StringReplace("a\nb\nc", "\n", " ", ReplaceFlags::kAll), AnsiString("a b c"));
  EXPECT_EQ(StringReplace("abc", "x", "y"), AnsiString("abc"));
  EXPECT_EQ(StringReplace("", "\n", " "), AnsiString(""));
}

TEST(SysUtils, TrimRemovesControlCharactersAndBlanks) {
  // Only the ends are trimmed, of characters up to code 32; the blank between a and b stays.
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), AnsiString("a b"));
  EXPECT_EQ(Trim("\x1F \x20"), AnsiString(""));
  EXPECT_EQ(Trim("\xA0x\xA0"), AnsiString("\xA0x\xA0"));  // no-break space is code 160
}

TEST(SysUtils, TheExtensionChoosesTheWorkbookFormat) {
  using platform::WorkbookFormat;
  // The extension is what follows the last dot in the last part of the path, in any case of
  // letters. "a.xlsx/r" therefore has none, and "r.xlsx.bak" counts as bak. kNone means no
  // extension, a lone final dot included, while kOther means one that is present but is neither
  // xls nor xlsx.
  const struct {
    const char* name;
    WorkbookFormat format;
  } cases[] = {
      {"r.xls", WorkbookFormat::kXls},     {"R.XLS", WorkbookFormat::kXls},
      {"r.xlsx", WorkbookFormat::kXlsx},   {"/a.b/R.XlSx", WorkbookFormat::kXlsx},
      {".xlsx", WorkbookFormat::kXlsx},  // as the dialog sees it: an extension alone
      {"r", WorkbookFormat::kNone},        {"r.", WorkbookFormat::kNone},
      {"a.xlsx/r", WorkbookFormat::kNone}, {"/dev/stdout", WorkbookFormat::kNone},
      {"r.ods", WorkbookFormat::kOther},   {"r.xlsx.bak", WorkbookFormat::kOther},
      {"r.xlsxx", WorkbookFormat::kOther}, {"rxlsx", WorkbookFormat::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::WorkbookFormatOf(c.name), c.format) << c.name;
}

}  // namespace
}  // namespace platform
