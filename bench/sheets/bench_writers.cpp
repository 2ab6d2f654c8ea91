// Our writers on the benchmark sheet: builds the sheet in the workbook model, then saves it.
//   bench_writers WORDS.txt OUT.(xls|xlsx) ROWS [--normal-memory]
// Both formats go through SaveBook, as the application saves; --normal-memory writes .xlsx with
// the reference writer on libxlsxwriter in its in-memory mode instead, to compare the two. Prints
// one JSON line: the time to build the model and to save it, and the resident memory after the
// build.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sheets/save.h"
#include "sheets/xlsx_library_writer.h"

extern "C" {
#include "bench/sheets/sheet_texts.h"
}

namespace {

using sheets::Book;
using sheets::Cell;
using sheets::CellKind;
using sheets::Row;
using sheets::Sheet;
using sheets::Style;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The generator's UTF-8 (characters of one to three bytes) as UTF-16, in a buffer that is reused.
std::u16string_view Utf16(const char* utf8) {
  static std::u16string out;
  out.clear();
  for (const auto* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
    if (*p < 0x80) {
      out += static_cast<char16_t>(*p++);
    } else if (*p < 0xE0) {
      out += static_cast<char16_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
      p += 2;
    } else {
      out += static_cast<char16_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
      p += 3;
    }
  }
  return out;
}

Cell TextCell(Book& book, std::uint16_t column, const char* utf8, std::uint32_t style) {
  Cell cell;
  cell.column = column;
  cell.kind = CellKind::kText;
  cell.style = style;
  cell.text = book.texts.Add(Utf16(utf8));
  return cell;
}

// The sheet as the export leaves it: title merged over A1:J1, captions in row 3, one wrapped,
// filled, bordered row per record with its height set, and a column format over every column.
void BuildSheet(Book& book, const bench_words& words, std::uint32_t rows) {
  Style column;
  column.border_style = sheets::LineStyle::kContinuous;
  column.valign = sheets::VAlign::kTop;
  book.number_formats.push_back("@");
  column.number_format = 1;
  Style title = column;
  title.font.bold = true;
  Style caption = title;
  caption.halign = sheets::HAlign::kCenter;
  std::uint32_t data[2][2];
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 2; ++k) {
      Style s = column;
      s.wrap = true;
      s.fill = g ? 0x00FF00 : 0xC0C0C0;
      s.font.color = k ? 0x0000FF : 0;
      data[g][k] = book.styles.Intern(s);
    }
  const std::uint32_t column_style = book.styles.Intern(column);

  Sheet sheet;
  sheet.name = "Лист1";
  for (std::uint32_t c = 0; c < BENCH_COLUMNS; ++c)
    sheet.columns.push_back({c, c, static_cast<double>(bench_widths[c]), true, column_style});
  sheet.columns.push_back(
      {BENCH_COLUMNS, sheets::kMaxColumns - 1, sheets::kDefaultColumnWidth, false, column_style});
  sheet.rows.resize(3 + rows);
  sheet.rows[0].cells.push_back(TextCell(book, 0, "Регистър", book.styles.Intern(title)));
  for (std::uint16_t c = 1; c < BENCH_COLUMNS; ++c) {
    Cell blank;
    blank.column = c;
    blank.style = book.styles.Intern(title);
    sheet.rows[0].cells.push_back(blank);
  }
  sheet.merged.push_back({0, 0, 0, BENCH_COLUMNS - 1});
  char text[BENCH_TEXT_BYTES];
  for (std::uint16_t c = 0; c < BENCH_COLUMNS; ++c) {
    std::snprintf(text, sizeof text, "Колона %d", c + 1);
    sheet.rows[2].cells.push_back(TextCell(book, c, text, book.styles.Intern(caption)));
  }
  for (std::uint32_t r = 0; r < rows; ++r) {
    Row& row = sheet.rows[3 + r];
    row.cells.reserve(BENCH_COLUMNS);
    std::size_t chars[BENCH_COLUMNS];
    for (std::uint16_t c = 0; c < BENCH_COLUMNS; ++c) {
      chars[c] = bench_text(&words, r, c, text);
      row.cells.push_back(TextCell(book, c, text, data[r % 4 >= 2][r % 2]));
    }
    row.height = bench_row_height(chars);
    row.custom_height = true;
  }
  book.sheets.push_back(std::move(sheet));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_writers WORDS OUT.(xls|xlsx) ROWS [--normal-memory]\n");
    return 2;
  }
  const std::string out = argv[2];
  const bool normal_memory = argc > 4 && std::strcmp(argv[4], "--normal-memory") == 0;
  bench_words words;
  bench_read_words(argv[1], &words);

  const auto start = std::chrono::steady_clock::now();
  Book book;
  BuildSheet(book, words, static_cast<std::uint32_t>(std::stoul(argv[3])));
  const double build = Seconds(start);
  const long resident = ResidentKib();
  bench_free_words(&words);

  const auto save_start = std::chrono::steady_clock::now();
  try {
    if (normal_memory)
      sheets::WriteXlsxWithLibrary(book, out, {.constant_memory = false, .temp_folder = {}});
    else
      sheets::SaveBook(book, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("{\"build_s\": %.3f, \"save_s\": %.3f, \"rss_after_build_mib\": %.1f}\n", build,
              Seconds(save_start), static_cast<double>(resident) / 1024.0);
  return 0;
}
