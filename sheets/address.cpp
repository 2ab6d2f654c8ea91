/*
 * Turns A1-style text into 0-based, inclusive rectangles and joins rectangles. ParseReference
 * first tries ReadPlainCell, whose refusal is not an error, then splits the text at the colon and
 * has ReadCorner read each side. What the two sides hold decides between a block of cells, whole
 * columns and whole rows; other mixtures raise EOleException.
 */
#include "sheets/address.h"

#include <algorithm>
#include <optional>

#include "platform/exceptions.h"

namespace sheets {
namespace {

// One side of a reference: a column, a row, or both; each 0-based.
struct Corner {
  std::optional<std::uint32_t> column;
  std::optional<std::uint32_t> row;
};

// Reads "[$]letters[$]digits", either part optional but not both.
std::optional<Corner> ReadCorner(std::u16string_view text) {
  Corner corner;
  std::size_t i = 0;
  if (i < text.size() && text[i] == u'$') ++i;
  std::uint32_t column = 0;
  std::size_t letters = 0;
  for (; i < text.size(); ++i, ++letters) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c < u'A' || c > u'Z') break;
    if (letters == 3) return std::nullopt;
    // Letters count as base-26 digits from 1 to 26, so "AB" gives 1 * 26 + 2 = 28, stored as index
    // 27.
    column = column * 26 + static_cast<std::uint32_t>(c - u'A' + 1);
  }
  if (letters > 0) {
    if (column > kMaxColumns) return std::nullopt;
    corner.column = column - 1;
  } else if (i > 0) {
    // "$" must stand before a row here; step back so the row part reads it.
    i = 0;
  }
  const bool dollar = i < text.size() && text[i] == u'$';
  if (dollar) ++i;
  std::uint32_t row = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
    // Seven digits are enough for the last row and keep the value within 32 bits; leading zeros
    // count too.
    if (digits == 7) return std::nullopt;
    row = row * 10 + static_cast<std::uint32_t>(text[i] - u'0');
  }
  // Leftover characters fail here, as does a "$" with no digits after it, as in "A$".
  if (i != text.size() || (dollar && digits == 0)) return std::nullopt;
  if (digits > 0) {
    if (row < 1 || row > kMaxRows) return std::nullopt;
    corner.row = row - 1;
  }
  if (!corner.column && !corner.row) return std::nullopt;
  return corner;
}

[[noreturn]] void RaiseBadReference(std::u16string_view reference) {
  platform::AnsiString message = "Invalid cell reference \""_cp;
  message += platform::WideToAnsi(reference);
  message += '"';
  throw platform::EOleException(std::move(message));
}

// A reference to one cell in capitals without "$", such as "J15", as programs write them row
// after row: read without the general path's steps. False leaves the reference to that path.
bool ReadPlainCell(std::u16string_view text, Rect& r) {
  std::size_t i = 0;
  std::uint32_t column = 0;
  for (; i < text.size() && i < 3 && text[i] >= u'A' && text[i] <= u'Z'; ++i)
    column = column * 26 + static_cast<std::uint32_t>(text[i] - u'A' + 1);
  const std::size_t letters = i;
  std::uint32_t row = 0;
  for (; i < text.size() && i - letters < 7 && text[i] >= u'0' && text[i] <= u'9'; ++i)
    row = row * 10 + static_cast<std::uint32_t>(text[i] - u'0');
  // A fourth letter or an eighth digit ends its loop early and so fails the length test; "J15"
  // passes as row 14, column 9.
  if (letters == 0 || i == letters || i != text.size() || column > kMaxColumns || row < 1 ||
      row > kMaxRows)
    return false;
  r = Rect{row - 1, column - 1, row - 1, column - 1};
  return true;
}

}  // namespace

Rect ParseReference(std::u16string_view reference) {
  if (Rect r; ReadPlainCell(reference, r)) return r;
  // Without a colon the one side serves as both corners; a second colon stays in the right part,
  // where ReadCorner rejects it.
  const std::size_t colon = reference.find(u':');
  const std::u16string_view left = reference.substr(0, colon);
  const std::u16string_view right =
      colon == std::u16string_view::npos ? left : reference.substr(colon + 1);
  const auto a = ReadCorner(left);
  const auto b = ReadCorner(right);
  if (!a || !b) RaiseBadReference(reference);
  const bool cells = a->column && a->row && b->column && b->row;
  // A lone "A" would match as a column pair, since both sides are the same text, hence the colon
  // test; "A:A" passes.
  const bool columns = a->column && b->column && !a->row && !b->row && colon != reference.npos;
  const bool rows = a->row && b->row && !a->column && !b->column && colon != reference.npos;
  if (!cells && !columns && !rows) RaiseBadReference(reference);

  Rect r{};
  // Corners may come in either order: "C4:A1" gives the same rectangle as "A1:C4".
  r.first_column = columns || cells ? std::min(*a->column, *b->column) : 0;
  r.last_column = columns || cells ? std::max(*a->column, *b->column) : kMaxColumns - 1;
  r.first_row = rows || cells ? std::min(*a->row, *b->row) : 0;
  r.last_row = rows || cells ? std::max(*a->row, *b->row) : kMaxRows - 1;
  return r;
}

Rect BoundingRect(const Rect& a, const Rect& b) {
  // Cells in neither rectangle are included when they lie between the two.
  return Rect{std::min(a.first_row, b.first_row), std::min(a.first_column, b.first_column),
              std::max(a.last_row, b.last_row), std::max(a.last_column, b.last_column)};
}

}  // namespace sheets
