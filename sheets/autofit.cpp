#include "sheets/autofit.h"

#include <algorithm>
#include <cmath>

namespace sheets {
namespace {

double Scale(const FitFont& font) { return font.size / 11.0 * (font.bold ? 1.1 : 1.0); }

bool IsLineEnd(char16_t c) { return c == u'\r' || c == u'\n'; }

// The most characters of a line that a column `column_width` wide shows, at least one.
std::size_t LineCapacity(const FitFont& font, double column_width) {
  // A little slack, so that a width LineWidth gave holds its line despite rounding.
  const double characters = std::floor((column_width - 1.0) / Scale(font) + 1e-9);
  return characters < 1 ? 1 : static_cast<std::size_t>(characters);
}

// The longest of the lines that `line` (which holds no line end) breaks into at spaces when a
// line holds `capacity` characters, and its longest word. A break takes the space it falls on;
// a word longer than a line fills lines of its own and goes on in the next.
void WrapLine(std::u16string_view line, std::size_t capacity, std::size_t& widest,
              std::size_t& longest_word) {
  std::size_t length = 0;  // of the line being filled
  bool first = true;
  for (std::size_t start = 0; start <= line.size();) {
    std::size_t end = line.find(u' ', start);
    if (end == std::u16string_view::npos) end = line.size();
    const std::size_t word = end - start;
    longest_word = std::max(longest_word, word);
    if (!first && length + 1 + word <= capacity) {
      length += 1 + word;
    } else {
      if (!first) widest = std::max(widest, length);
      for (length = word; length > capacity; length -= capacity) widest = capacity;
    }
    first = false;
    start = end + 1;
  }
  widest = std::max(widest, length);
}

double WrappedWidth(std::u16string_view text, const FitFont& font, double column_width) {
  const std::size_t capacity = LineCapacity(font, column_width);
  std::size_t widest = 0, longest_word = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = start;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    WrapLine(text.substr(start, end - start), capacity, widest, longest_word);
    start = end + 1;
  }
  // A word wider than the column keeps the column as it is: wrapping never widens it, and the
  // word is not narrowed past.
  return std::min(column_width, LineWidth(std::max(widest, longest_word), font));
}

}  // namespace

double LineWidth(std::size_t characters, const FitFont& font) {
  return std::min(kMaxColumnWidth, static_cast<double>(characters) * Scale(font) + 1.0);
}

std::size_t LongestLine(std::u16string_view text) {
  std::size_t longest = 0, start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsLineEnd(text[i])) continue;
    longest = std::max(longest, i - start);
    start = i + 1;
  }
  return std::max(longest, text.size() - start);
}

double FitTextWidth(std::u16string_view text, bool wrap, const FitFont& font, double column_width) {
  const double unwrapped = LineWidth(LongestLine(text), font);
  if (!wrap || unwrapped <= column_width) return unwrapped;
  return WrappedWidth(text, font, column_width);
}

double FitColumnWidth(std::span<const FitText> texts, double column_width) {
  if (texts.empty()) return column_width;
  double widest = 0;
  for (const FitText& t : texts)
    widest = std::max(widest, FitTextWidth(t.text, t.wrap, t.font, column_width));
  return widest;
}

}  // namespace sheets
