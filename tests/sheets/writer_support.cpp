/*
 * Fills a Book in memory for the writer tests and reads saved files back. A builder appends its
 * sheet to the book on construction, and its cell methods all go through Put, which grows the rows
 * as needed and keeps each row's cells sorted by column. Styles, texts and number formats live in
 * the book, and cells and columns refer to them by id, so builders on one book share them. Dump
 * and SsconvertErrors pass a saved file to outside readers, the latter leaving its output in the
 * scratch folder.
 */
#include "tests/sheets/writer_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/read_back.h"

namespace sheets::testing {

SheetBuilder::SheetBuilder(Book& book, std::string name) : book_(book), index_(book.sheets.size()) {
  Sheet sheet;
  sheet.name = std::move(name);
  // One run over the whole grid. Columns only splits and replaces runs, so it relies on every
  // column being covered from the start.
  sheet.columns.push_back({0, kMaxColumns - 1, kDefaultColumnWidth, false, 0});
  book.sheets.push_back(std::move(sheet));
}

// Writing to an address again reuses its cell with the new kind and style. The reference returned
// is good only until the next cell or row is added, so callers set the value at once.
Cell& SheetBuilder::Put(std::uint32_t row, std::uint16_t column, CellKind kind,
                        const Style& style) {
  if (sheet().rows.size() <= row) sheet().rows.resize(row + 1);
  std::vector<Cell>& cells = sheet().rows[row].cells;
  auto it = std::lower_bound(cells.begin(), cells.end(), column,
                             [](const Cell& c, std::uint16_t col) { return c.column < col; });
  if (it == cells.end() || it->column != column) {
    it = cells.insert(it, Cell{});
    it->column = column;
  }
  it->kind = kind;
  it->style = book_.styles.Intern(style);
  return *it;
}

void SheetBuilder::Text(std::uint32_t row, std::uint16_t column, std::u16string_view text,
                        const Style& style) {
  const std::uint32_t id = book_.texts.Add(text);
  Put(row, column, CellKind::kText, style).text = id;
}

void SheetBuilder::Number(std::uint32_t row, std::uint16_t column, double value,
                          const Style& style) {
  Put(row, column, CellKind::kNumber, style).set_number(value);
}

void SheetBuilder::Bool(std::uint32_t row, std::uint16_t column, bool value, const Style& style) {
  Put(row, column, CellKind::kBool, style).boolean = value;
}

void SheetBuilder::NotAvailable(std::uint32_t row, std::uint16_t column, const Style& style) {
  Put(row, column, CellKind::kErrorNA, style);
}

void SheetBuilder::Blank(std::uint32_t row, std::uint16_t column, const Style& style) {
  Put(row, column, CellKind::kBlank, style);
}

void SheetBuilder::RowHeight(std::uint32_t row, double points) {
  if (sheet().rows.size() <= row) sheet().rows.resize(row + 1);
  sheet().rows[row].height = points;
  sheet().rows[row].custom_height = true;
}

void SheetBuilder::Columns(std::uint32_t first, std::uint32_t last, double width, bool custom_width,
                           const Style& style) {
  // Rebuilds the list in order. With a run 0 to 9, setting 3 to 5 gives 0 to 2 as before, 3 to 5
  // new, and 6 to 9 as before.
  std::vector<ColumnRun> runs;
  for (const ColumnRun& run : sheet().columns) {
    if (run.last < first || run.first > last) {
      runs.push_back(run);
      continue;
    }
    if (run.first < first)
      runs.push_back({run.first, first - 1, run.width, run.custom_width, run.style});
    // Of the overlapped runs only the one holding `first` passes this test, so the new run is
    // added once however many runs it replaces.
    if (run.first <= first)
      runs.push_back({first, last, width, custom_width, book_.styles.Intern(style)});
    if (run.last > last)
      runs.push_back({last + 1, run.last, run.width, run.custom_width, run.style});
  }
  sheet().columns = std::move(runs);
}

void SheetBuilder::Merge(std::uint32_t first_row, std::uint32_t first_column,
                         std::uint32_t last_row, std::uint32_t last_column) {
  sheet().merged.push_back({first_row, first_column, last_row, last_column});
}

std::uint32_t SheetBuilder::NumberFormat(const std::string& code) {
  std::vector<std::string>& codes = book_.number_formats;
  // A code already in the list keeps its index, and new ones go at the end, so ids handed out
  // earlier stay valid.
  const auto it = std::find(codes.begin(), codes.end(), code);
  if (it != codes.end()) return static_cast<std::uint32_t>(it - codes.begin());
  codes.push_back(code);
  return static_cast<std::uint32_t>(codes.size() - 1);
}

nlohmann::json Dump(const std::string& path, bool styles) {
  return testing_support::ReadBack(path, styles);
}

std::string SsconvertErrors(const std::string& path, const TempDir& scratch) {
  const std::string errors = scratch.File("ssconvert.err");
  testing_support::RunCommand("ssconvert " + testing_support::ShellQuote(path) + " " +
                              testing_support::ShellQuote(scratch.File("ssconvert.csv")) +
                              " >/dev/null 2>" + testing_support::ShellQuote(errors));
  return ReadFile(errors);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the function returns. An existing file is truncated first.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace sheets::testing
