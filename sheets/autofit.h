// Column widths fitted to texts, estimated from character counts since nothing is rendered. A
// width is counted in digits of the default 11-point font; a line takes one digit per character,
// scaled by its font size over 11 and by 1.1 in bold, plus one for the cell's margins.
//
// A wrapped text counts by the lines it takes at its column's current width, as the spreadsheet
// applications fit it: neither the desktop application's AutoFit nor Calc's optimal width widens
// a column for wrapped text (the desktop application's users are told to turn wrapping off before
// AutoFit for a wider column), and the libraries that follow the desktop application skip or split
// wrapped cells. So fitting never widens a column for a wrapped text; it may narrow the column to
// the widest of the text's lines there, never below its longest word. An unwrapped text asks for
// its longest line, lines ending at CR or LF.
//
// Plain functions of texts, so that another automation server (the Calc bridge) gives the widths
// the engine gives.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace sheets {

// The widest a column can be, in characters.
inline constexpr double kMaxColumnWidth = 255;

// The font of a text, as far as its width goes.
struct FitFont {
  double size = 11;  // points
  bool bold = false;
};

// The width, in characters with the margins, that a line of `characters` characters takes in
// `font`; at most kMaxColumnWidth.
double LineWidth(std::size_t characters, const FitFont& font);

// Characters of the longest line of `text`, lines ending at CR or LF.
std::size_t LongestLine(std::u16string_view text);

// The width a text asks of its column, `column_width` characters wide. Unwrapped, or wrapped but
// with every line fitting the column: LineWidth of its longest line, so that a caller that knows
// the longest line already need not read the text then. Otherwise the widest line that breaking
// it at spaces to the column's width gives (a word longer than the column is broken where the
// column ends), at least its longest word, and at most `column_width`.
double FitTextWidth(std::u16string_view text, bool wrap, const FitFont& font, double column_width);

// A text of a column, with the look that its width depends on.
struct FitText {
  std::u16string_view text;
  bool wrap = false;
  FitFont font;
};

// The width that fitting gives a column of `column_width` characters holding `texts` (those of
// its cells that count: not empty, not in a merged area): the widest that FitTextWidth gives, or
// `column_width` when there is no text.
double FitColumnWidth(std::span<const FitText> texts, double column_width);

}  // namespace sheets
