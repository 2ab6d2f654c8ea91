#include "sheets/xlsx_xml.h"

#include <charconv>

namespace sheets::xlsx {

void Append(std::string& out, std::uint64_t n) {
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

void AppendColumnName(std::string& out, std::uint32_t column) {
  char letters[4];
  int n = 0;
  for (std::uint32_t c = column + 1; c > 0; c = (c - 1) / 26)
    letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

void AppendCellName(std::string& out, std::uint32_t row, std::uint32_t column) {
  AppendColumnName(out, column);
  Append(out, std::uint64_t{row} + 1);
}

}  // namespace sheets::xlsx
