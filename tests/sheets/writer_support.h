// Helpers of the writer tests: small workbook models, and what readers that nobody here wrote see
// in the files written from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sheets/model.h"
#include "tests/support/temp_dir.h"

namespace sheets::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
using TempDir = testing_support::TempDir;

// Adds one sheet to a book and fills it; cells may be set in any order.
class SheetBuilder {
 public:
  SheetBuilder(Book& book, std::string name);

  void Text(std::uint32_t row, std::uint16_t column, std::u16string_view text,
            const Style& style = {});
  void Number(std::uint32_t row, std::uint16_t column, double value, const Style& style = {});
  void Bool(std::uint32_t row, std::uint16_t column, bool value, const Style& style = {});
  void NotAvailable(std::uint32_t row, std::uint16_t column, const Style& style = {});
  void Blank(std::uint32_t row, std::uint16_t column, const Style& style = {});
  void RowHeight(std::uint32_t row, double points);
  // Sets width and style of the columns first..last (0-based, inclusive).
  void Columns(std::uint32_t first, std::uint32_t last, double width, bool custom_width,
               const Style& style = {});
  void Merge(std::uint32_t first_row, std::uint32_t first_column, std::uint32_t last_row,
             std::uint32_t last_column);
  // Index of a number format code, added when new.
  std::uint32_t NumberFormat(const std::string& code);

 private:
  Cell& Put(std::uint32_t row, std::uint16_t column, CellKind kind, const Style& style);
  Sheet& sheet() { return book_.sheets[index_]; }

  Book& book_;
  std::size_t index_;
};

// What the reader of the file's format (python3-xlrd for .xls, python3-openpyxl for .xlsx) reads
// from `path`, in the shape tests/tools/dump_xls.py documents; without the cells' styles unless
// `styles`.
nlohmann::json Dump(const std::string& path, bool styles = true);

// Everything Gnumeric's ssconvert writes to its error output while converting `path` to CSV.
std::string SsconvertErrors(const std::string& path, const TempDir& scratch);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace sheets::testing
