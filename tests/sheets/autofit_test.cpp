/*
 * Checks how wide a column should be for its texts, as pure functions of text, wrap flag, font and
 * current width. In the expected values a line takes its character count, scaled by font size over
 * 11 and by 1.1 for bold, plus 1 for padding. One text is fitted first, case by case and then over
 * a sweep of widths; a list of texts for one column follows.
 */
#include "sheets/autofit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/strings.h"

namespace sheets {
namespace {

constexpr FitFont kPlain{};
constexpr FitFont kBold{11, true};
constexpr FitFont kLarge{22, false};

// `words` words of nine characters, "дума№1000 дума№1001 ...": k of them take 10k - 1
// characters of a line.
std::u16string Words(int words) {
  std::u16string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += u' ';
    text += u"дума";
    // Counting from 1000 keeps four digits, so a word stays nine characters for up to 9000 words.
    const std::string n = std::to_string(1000 + i);
    text += u'№';
    for (const char c : n) text += static_cast<char16_t>(c);
  }
  return text;
}

TEST(FitTextWidth, AsksForTheLongestLineOrTheWidestWrappedLine) {
  // Wrapped cases follow from the characters a line holds: bold at width 60 gives (60 - 1) / 1.1,
  // so 53, which fits five words (49) but not six (59).
  const struct {
    const char* what;
    std::u16string text;
    bool wrap;
    FitFont font;
    double column;
    double expected;
  } cases[] = {
      {"unwrapped: its longest line", u"12345\r\n1234567890\nab", false, kPlain, 5, 11},
      {"unwrapped, bold", u"1234567890", false, kBold, 60, 10 * 1.1 + 1},
      {"unwrapped, 22 points", u"12345", false, kLarge, 60, 5 * 2.0 + 1},
      {"unwrapped: at most 255", std::u16string(300, u'ш'), false, kPlain, 60, 255},
      {"wrapped, every line fits: as unwrapped", u"12345\n12", true, kPlain, 60, 6},
      {"wrapped, just fits", std::u16string(59, u'ш'), true, kPlain, 60, 60},
      // A column 55 wide holds 54 characters a line: 5 words (49), and it narrows to them.
      {"wrapped: its widest line at the column", Words(10), true, kPlain, 55, 49 + 1},
      {"wrapped in bold: 53 characters a line", Words(10), true, kBold, 60, 49 * 1.1 + 1},
      {"wrapped lines of each line apart", Words(3) + u"\r\n" + Words(7), true, kPlain, 40, 39 + 1},
      {"a break takes its space, spaces within a line count", u"aaaa  bbbb cccc", true, kPlain, 10,
       9 + 1},
      {"a word wider than the column keeps the column", u"ab " + std::u16string(70, u'x'), true,
       kPlain, 60, 60},
      {"never below the longest word", u"a bb cccccccc dd", true, kPlain, 10, 8 + 1},
      {"a narrow column holds a character", u"abc def", true, kPlain, 0.5, 0.5},
  };
  // The bold factor 1.1 has no exact binary form, so the comparison allows for rounding.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(FitTextWidth(c.text, c.wrap, c.font, c.column), c.expected) << c.what;
}

// Fitting a wrapped text never widens its column, whatever the column's width, and asks at most
// for what the text would take unwrapped.
TEST(FitTextWidth, NeverWidensForAWrappedText) {
  const std::u16string texts[] = {Words(25),
                                  u"Входящ № 12 от 28.08.2026\r\nотговор до 30.09.2026\r",
                                  std::u16string(40, u'щ') + u" " + std::u16string(3, u'а')};
  // Steps of 0.25 are exact in binary, so the sweep reaches 80 itself.
  for (const std::u16string& text : texts)
    for (double column = 0.5; column <= 80; column += 0.25) {
      const double width = FitTextWidth(text, true, kPlain, column);
      EXPECT_LE(width, column) << platform::WideToUtf8(text) << " at " << column;
      EXPECT_LE(width, FitTextWidth(text, false, kPlain, column)) << column;
    }
}

TEST(FitColumnWidth, TakesTheWidestTextOrKeepsTheWidth) {
  // Without texts, the current width comes back unchanged.
  EXPECT_EQ(FitColumnWidth({}, 17), 17);
  const std::u16string wrapped = Words(10);
  const std::vector<FitText> texts = {
      {wrapped, true, kPlain}, {u"кратко", false, kPlain}, {u"удебелен", false, kBold}};
  // The wrapped text asks 49 + 1, more than the 7 and 9.8 of the short ones.
  EXPECT_DOUBLE_EQ(FitColumnWidth(texts, 55), 50);
  EXPECT_DOUBLE_EQ(FitColumnWidth(texts, 20), 20);  // two words a line
  const std::vector<FitText> unwrapped = {{wrapped, false, kPlain}};
  // Unwrapped, the ten words form one line of 99 characters, so the column may grow past its 20.
  EXPECT_DOUBLE_EQ(FitColumnWidth(unwrapped, 20), 100);
}

}  // namespace
}  // namespace sheets
