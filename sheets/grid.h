// Edits of one sheet of the model, as a range of the automation surface makes them: values,
// styles, column widths, row heights, merged areas and the fitting of column widths. Rectangles
// are 0-based and lie inside the grid.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sheets/autofit.h"
#include "sheets/model.h"
#include "sheets/style_change.h"

namespace sheets {

// A cell's value apart from its position and style.
struct CellValue {
  CellKind kind = CellKind::kBlank;
  std::uint32_t text = 0;  // TextStore id for kText
  double number = 0;       // kNumber
  bool boolean = false;    // kBool
};

// A sheet with nothing in it: every column of the default width and style.
Sheet MakeSheet(std::string name);

// The run of columns that holds `column`.
const ColumnRun& ColumnAt(const Sheet& sheet, std::uint32_t column);
// The cell at a position, or nullptr when it has none.
const Cell* FindCell(const Sheet& sheet, std::uint32_t row, std::uint32_t column);
// The style a position shows: its cell's, or its column's where there is no cell.
std::uint32_t StyleAt(const Sheet& sheet, std::uint32_t row, std::uint32_t column);
// The height of a row in points.
double RowHeightAt(const Sheet& sheet, std::uint32_t row);
// The value of a cell, blank where there is none.
CellValue ValueAt(const Sheet& sheet, std::uint32_t row, std::uint32_t column);

// Gives every cell of `area` the value, except the cells that a merged area covers without being
// its first cell. A blank value only clears cells that exist. Cells made here start with their
// column's style.
void SetValue(Sheet& sheet, const Rect& area, const CellValue& value);
// Fills row `row` from `first_column` to `last_column`: the i-th cell gets values[i]; cells beyond
// the values get the #N/A error, values beyond `last_column` are dropped.
void SetRowValues(Sheet& sheet, std::uint32_t row, std::uint32_t first_column,
                  std::uint32_t last_column, std::span<const CellValue> values);

// Maps the style of every cell of `area` through `map`. An area of whole columns changes the
// columns' own style too, so that the cells they do not have yet start with it; other areas get
// a cell at every position.
void ApplyStyle(Sheet& sheet, const Rect& area, StyleMapper& map);

// Widths in characters, heights in points; the callers check the ranges.
void SetColumnWidth(Sheet& sheet, std::uint32_t first, std::uint32_t last, double width);
void SetRowHeight(Sheet& sheet, std::uint32_t first, std::uint32_t last, double points);

// The rows of `area` that have no height of their own and hold a wrapped text in its columns:
// those whose height the application fits to their text.
std::vector<std::uint32_t> WrappedRowsOfNoHeight(const Sheet& sheet, const TextStore& texts,
                                                 const StyleTable& styles, const Rect& area);

// Makes `area` one merged cell. Merged areas that it overlaps become part of it; the values of
// all its cells but the first are cleared. A single cell stays as it is.
void Merge(Sheet& sheet, const Rect& area);

// Fits the widths of columns `first` to `last` to their texts as FitColumnWidth does
// (sheets/autofit.h): an unwrapped text by its longest line, a wrapped one by the lines it takes
// at its column's current width. Texts in merged areas and empty texts do not count; columns
// without text keep their width.
void AutoFitColumns(Sheet& sheet, const TextStore& texts, const StyleTable& styles,
                    std::uint32_t first, std::uint32_t last);

// The highest a row can be, in points.
inline constexpr double kMaxRowHeight = 409;

}  // namespace sheets
