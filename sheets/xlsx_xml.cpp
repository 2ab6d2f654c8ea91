/*
 * Appends to the caller's string without clearing it, so a part's markup grows in one buffer.
 * Numbers are formatted in stack buffers; a cell name is its column letters followed by its row
 * number. AppendXstring settles the format's own escapes first and leaves each remaining byte to
 * AppendEscaped.
 */
#include "sheets/xlsx_xml.h"

#include <algorithm>
#include <charconv>

#include "platform/strings.h"

namespace sheets::xlsx {

void Append(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendDouble(std::string& out, double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendMeasure(std::string& out, double value) {
  char digits[32];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 15).ptr;
  out.append(digits, end);
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void AppendXstring(std::string& out, std::string_view text, bool attribute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [&out](unsigned unit) {
    const char e[7] = {'_',
                       'x',
                       kHex[unit >> 12 & 15],
                       kHex[unit >> 8 & 15],
                       kHex[unit >> 4 & 15],
                       kHex[unit & 15],
                       '_'};
    out.append(e, sizeof e);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length test comes first, keeping the look-ahead inside the text. Escaping the underscore
    // alone suffices: "_x000D_" becomes "_x005F_x000D_".
    const bool escape_like = c == '_' && i + 7 <= text.size() && text[i + 1] == 'x' &&
                             text[i + 6] == '_' &&
                             std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                         text.begin() + static_cast<std::ptrdiff_t>(i) + 6,
                                         [](char h) { return platform::HexDigitValue(h) >= 0; });
    const bool kept = !attribute && (c == '\t' || c == '\n' || c == '\r');
    if ((c < 0x20 && !kept) || escape_like) {
      escape(c);
    } else if (c == '\r') {
      out += "&#13;";
    } else if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      escape(text[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
      // Skips the other two bytes of the three-byte sequence.
      i += 2;
    } else {
      AppendEscaped(out, text.substr(i, 1));
    }
  }
}

void AppendColumnName(std::string& out, std::uint32_t column) {
  char letters[4];
  int n = 0;
  // Letters are digits 1 to 26 with no zero, hence the c - 1, and come out last first: column 27
  // gives B, then A, written "AB".
  for (std::uint32_t c = column + 1; c > 0; c = (c - 1) / 26)
    letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

void AppendCellName(std::string& out, std::uint32_t row, std::uint32_t column) {
  AppendColumnName(out, column);
  // Widened before adding, so the highest row cannot wrap to 0.
  Append(out, std::uint64_t{row} + 1);
}

}  // namespace sheets::xlsx
