#include "sheets/grid.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sheets/autofit.h"

namespace sheets {
namespace {

bool Intersects(const Rect& a, const Rect& b) {
  return a.first_row <= b.last_row && b.first_row <= a.last_row &&
         a.first_column <= b.last_column && b.first_column <= a.last_column;
}

bool Contains(const Rect& r, std::uint32_t row, std::uint32_t column) {
  return row >= r.first_row && row <= r.last_row && column >= r.first_column &&
         column <= r.last_column;
}

// Index of the run that holds `column`.
std::size_t RunIndex(const std::vector<ColumnRun>& runs, std::uint32_t column) {
  const auto it = std::upper_bound(runs.begin(), runs.end(), column,
                                   [](std::uint32_t c, const ColumnRun& r) { return c < r.first; });
  return static_cast<std::size_t>(it - runs.begin()) - 1;
}

// Makes a run begin at `column` (unless it is past the grid).
void SplitBefore(std::vector<ColumnRun>& runs, std::uint32_t column) {
  if (column == 0 || column >= kMaxColumns) return;
  const std::size_t i = RunIndex(runs, column);
  if (runs[i].first == column) return;
  ColumnRun tail = runs[i];
  tail.first = column;
  runs[i].last = column - 1;
  runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
}

// Splits the runs so that columns `first` to `last` are whole runs; returns the index range.
std::pair<std::size_t, std::size_t> IsolateColumns(Sheet& sheet, std::uint32_t first,
                                                   std::uint32_t last) {
  SplitBefore(sheet.columns, first);
  SplitBefore(sheet.columns, last + 1);
  return {RunIndex(sheet.columns, first), RunIndex(sheet.columns, last) + 1};
}

// Joins neighbouring runs that have the same settings, so the run list stays short.
void JoinColumns(Sheet& sheet) {
  auto& runs = sheet.columns;
  std::size_t out = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    ColumnRun& last = runs[out];
    const ColumnRun& next = runs[i];
    if (last.width == next.width && last.custom_width == next.custom_width &&
        last.style == next.style) {
      last.last = next.last;
    } else {
      runs[++out] = next;
    }
  }
  runs.resize(out + 1);
}

Row& RowAt(Sheet& sheet, std::uint32_t row) {
  if (row >= sheet.rows.size()) sheet.rows.resize(std::size_t{row} + 1);
  return sheet.rows[row];
}

std::vector<Cell>::iterator FirstAtOrAfter(std::vector<Cell>& cells, std::uint32_t column) {
  return std::lower_bound(cells.begin(), cells.end(), column,
                          [](const Cell& c, std::uint32_t col) { return c.column < col; });
}

// The cells that fit in the block malloc gives for `n` of them: glibc hands out 16-byte granules
// of which 8 bytes are its own, so 9 cells (108 bytes) get 120, room for a tenth.
std::size_t CellsInAllocation(std::size_t n) {
  const std::size_t granted = ((n * sizeof(Cell) + 8 + 15) & ~std::size_t{15}) - 8;
  return std::max(n, granted / sizeof(Cell));
}

// Makes the row hold a cell at every column from `first` to `last` and returns the first of them;
// the block is contiguous. New cells start with their column's style.
Cell* EnsureCells(const Sheet& sheet, Row& row, std::uint32_t first, std::uint32_t last) {
  auto& cells = row.cells;
  const std::size_t want = std::size_t{last} - first + 1;
  const auto begin = FirstAtOrAfter(cells, first);
  const std::size_t at = static_cast<std::size_t>(begin - cells.begin());
  // Columns are sorted and distinct: the block is whole when its ends are there, as it is for
  // every edit of a row after the first.
  if (at + want <= cells.size() && cells[at].column == first && cells[at + want - 1].column == last)
    return cells.data() + at;
  std::size_t have = 0;
  while (at + have < cells.size() && cells[at + have].column <= last) ++have;

  // Grow by what is needed plus an eighth: a row written in one or two steps keeps no spare
  // capacity (doubling would leave much of a large sheet's cell memory unused), and a row
  // written cell by cell still grows in amortised constant time. The room is rounded up to
  // what the allocator hands out anyway, so that a row written in steps (its values, then a
  // cell more) often grows in place.
  const std::size_t add = want - have;
  const std::size_t tail = cells.size() - at - have;
  if (cells.capacity() < cells.size() + add)
    cells.reserve(CellsInAllocation(std::max(cells.size() + add, cells.size() + cells.size() / 8)));
  // The cells there are the block's first ones and the row's last: what is missing is the end
  // of the row (a new row, or a cell more after its values), and the new cells go after them.
  const bool appended =
      tail == 0 && (have == 0 || (cells[at].column == first &&
                                  std::size_t{cells[at + have - 1].column} == first + have - 1));
  if (appended) {
    std::size_t run = RunIndex(sheet.columns, static_cast<std::uint32_t>(first + have));
    for (auto column = static_cast<std::uint32_t>(first + have); column <= last; ++column) {
      while (sheet.columns[run].last < column) ++run;
      Cell& cell = cells.emplace_back();
      cell.column = column;
      cell.style = sheet.columns[run].style;
    }
    return cells.data() + at;
  }
  cells.resize(cells.size() + add);
  std::move_backward(cells.begin() + static_cast<std::ptrdiff_t>(at + have),
                     cells.begin() + static_cast<std::ptrdiff_t>(at + have + tail), cells.end());
  // Spread the cells that were there over the block from its end, filling the gaps.
  std::size_t run = RunIndex(sheet.columns, last);
  std::size_t read = have;  // cells[at .. at + read) are the old ones not yet placed
  for (std::size_t w = want; w-- > 0;) {
    const auto column = static_cast<std::uint32_t>(first + w);
    Cell& slot = cells[at + w];
    if (read > 0 && cells[at + read - 1].column == column) {
      slot = cells[at + --read];
    } else {
      while (sheet.columns[run].first > column) --run;
      slot = Cell();
      slot.column = static_cast<std::uint16_t>(column);
      slot.style = sheet.columns[run].style;
    }
  }
  return cells.data() + at;
}

void Assign(Cell& cell, const CellValue& value) {
  cell.kind = value.kind;
  switch (value.kind) {
    case CellKind::kText: cell.text = value.text; break;
    case CellKind::kNumber: cell.set_number(value.number); break;
    case CellKind::kBool: cell.boolean = value.boolean; break;
    case CellKind::kBlank:
    case CellKind::kErrorNA: cell.set_number(0); break;
  }
}

// The merged areas that overlap `area`; usually none, and then nothing is allocated.
std::vector<Rect> MergedOver(const Sheet& sheet, const Rect& area) {
  std::vector<Rect> found;
  for (const Rect& m : sheet.merged)
    if (Intersects(m, area)) found.push_back(m);
  return found;
}

// True when a merged area holds the position without it being the area's first cell: such a
// cell shows nothing of its own.
bool HiddenByMerge(const std::vector<Rect>& merged, std::uint32_t row, std::uint32_t column) {
  for (const Rect& m : merged)
    if (Contains(m, row, column)) return row != m.first_row || column != m.first_column;
  return false;
}

// Calls f(row index, cell) for every existing cell of `area`.
template <typename F>
void ForExistingCells(Sheet& sheet, const Rect& area, F f) {
  const std::size_t end = std::min<std::size_t>(sheet.rows.size(), std::size_t{area.last_row} + 1);
  for (std::size_t r = area.first_row; r < end; ++r) {
    auto& cells = sheet.rows[r].cells;
    for (auto it = FirstAtOrAfter(cells, area.first_column);
         it != cells.end() && it->column <= area.last_column; ++it)
      f(static_cast<std::uint32_t>(r), *it);
  }
}

}  // namespace

Sheet MakeSheet(std::string name) {
  Sheet sheet;
  sheet.name = std::move(name);
  sheet.columns.push_back(ColumnRun{0, kMaxColumns - 1, kDefaultColumnWidth, false, 0});
  return sheet;
}

const ColumnRun& ColumnAt(const Sheet& sheet, std::uint32_t column) {
  return sheet.columns[RunIndex(sheet.columns, column)];
}

const Cell* FindCell(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  if (row >= sheet.rows.size()) return nullptr;
  const auto& cells = sheet.rows[row].cells;
  const auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                   [](const Cell& c, std::uint32_t col) { return c.column < col; });
  return it != cells.end() && it->column == column ? &*it : nullptr;
}

std::uint32_t StyleAt(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const Cell* cell = FindCell(sheet, row, column);
  return cell ? cell->style : ColumnAt(sheet, column).style;
}

double RowHeightAt(const Sheet& sheet, std::uint32_t row) {
  if (row < sheet.rows.size() && sheet.rows[row].custom_height) return sheet.rows[row].height;
  return kDefaultRowHeight;
}

CellValue ValueAt(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  CellValue value;
  if (const Cell* cell = FindCell(sheet, row, column)) {
    value.kind = cell->kind;
    if (cell->kind == CellKind::kText) value.text = cell->text;
    if (cell->kind == CellKind::kNumber) value.number = cell->number();
    if (cell->kind == CellKind::kBool) value.boolean = cell->boolean;
  }
  return value;
}

void SetValue(Sheet& sheet, const Rect& area, const CellValue& value) {
  const std::vector<Rect> merged = MergedOver(sheet, area);
  if (value.kind == CellKind::kBlank) {
    ForExistingCells(sheet, area, [&](std::uint32_t, Cell& cell) { Assign(cell, value); });
    return;
  }
  for (std::uint32_t r = area.first_row; r <= area.last_row; ++r) {
    Cell* cell = EnsureCells(sheet, RowAt(sheet, r), area.first_column, area.last_column);
    for (std::uint32_t c = area.first_column; c <= area.last_column; ++c, ++cell)
      if (merged.empty() || !HiddenByMerge(merged, r, c)) Assign(*cell, value);
  }
}

void SetRowValues(Sheet& sheet, std::uint32_t row, std::uint32_t first_column,
                  std::uint32_t last_column, std::span<const CellValue> values) {
  const std::vector<Rect> merged = MergedOver(sheet, Rect{row, first_column, row, last_column});
  Cell* cell = EnsureCells(sheet, RowAt(sheet, row), first_column, last_column);
  CellValue missing;
  missing.kind = CellKind::kErrorNA;
  for (std::uint32_t c = first_column, i = 0; c <= last_column; ++c, ++i, ++cell)
    if (merged.empty() || !HiddenByMerge(merged, row, c))
      Assign(*cell, i < values.size() ? values[i] : missing);
}

void ApplyStyle(Sheet& sheet, const Rect& area, StyleMapper& map) {
  if (area.first_row == 0 && area.last_row == kMaxRows - 1) {
    const auto [begin, end] = IsolateColumns(sheet, area.first_column, area.last_column);
    for (std::size_t i = begin; i < end; ++i) sheet.columns[i].style = map(sheet.columns[i].style);
    JoinColumns(sheet);
    ForExistingCells(sheet, area, [&](std::uint32_t, Cell& cell) { cell.style = map(cell.style); });
    return;
  }
  for (std::uint32_t r = area.first_row; r <= area.last_row; ++r) {
    Cell* cell = EnsureCells(sheet, RowAt(sheet, r), area.first_column, area.last_column);
    for (std::uint32_t c = area.first_column; c <= area.last_column; ++c, ++cell)
      cell->style = map(cell->style);
  }
}

void SetColumnWidth(Sheet& sheet, std::uint32_t first, std::uint32_t last, double width) {
  const auto [begin, end] = IsolateColumns(sheet, first, last);
  for (std::size_t i = begin; i < end; ++i) {
    sheet.columns[i].width = width;
    sheet.columns[i].custom_width = true;
  }
  JoinColumns(sheet);
}

void SetRowHeight(Sheet& sheet, std::uint32_t first, std::uint32_t last, double points) {
  RowAt(sheet, last);
  for (std::size_t r = first; r <= last; ++r) {
    sheet.rows[r].height = points;
    sheet.rows[r].custom_height = true;
  }
}

std::vector<std::uint32_t> WrappedRowsOfNoHeight(const Sheet& sheet, const TextStore& texts,
                                                 const StyleTable& styles, const Rect& area) {
  std::vector<std::uint32_t> rows;
  const std::size_t end = std::min<std::size_t>(sheet.rows.size(), std::size_t{area.last_row} + 1);
  for (std::size_t r = area.first_row; r < end; ++r) {
    const Row& row = sheet.rows[r];
    if (row.custom_height) continue;
    if (std::any_of(row.cells.begin(), row.cells.end(), [&](const Cell& cell) {
          return cell.column >= area.first_column && cell.column <= area.last_column &&
                 cell.kind == CellKind::kText && !texts.IsEmpty(cell.text) &&
                 styles.Get(cell.style).wrap;
        }))
      rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

void Merge(Sheet& sheet, const Rect& area) {
  if (area.first_row == area.last_row && area.first_column == area.last_column) return;
  Rect merged = area;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto it = sheet.merged.begin(); it != sheet.merged.end(); ++it) {
      if (Intersects(*it, merged)) {
        merged = Rect{std::min(merged.first_row, it->first_row),
                      std::min(merged.first_column, it->first_column),
                      std::max(merged.last_row, it->last_row),
                      std::max(merged.last_column, it->last_column)};
        sheet.merged.erase(it);
        grew = true;
        break;
      }
    }
  }
  ForExistingCells(sheet, merged, [&](std::uint32_t r, Cell& cell) {
    if (r != merged.first_row || cell.column != merged.first_column) Assign(cell, CellValue{});
  });
  sheet.merged.push_back(merged);
}

void AutoFitColumns(Sheet& sheet, const TextStore& texts, const StyleTable& styles,
                    std::uint32_t first, std::uint32_t last) {
  const Rect columns{0, first, kMaxRows - 1, last};
  // Merged areas in the order of their first rows; `active` holds those over the current row.
  std::vector<Rect> pending = MergedOver(sheet, columns);
  std::sort(pending.begin(), pending.end(),
            [](const Rect& a, const Rect& b) { return a.first_row < b.first_row; });
  std::vector<Rect> active;
  std::size_t next = 0;

  std::vector<double> current(std::size_t{last} - first + 1);
  for (std::uint32_t c = first; c <= last; ++c) current[c - first] = ColumnAt(sheet, c).width;
  std::vector<double> widths(current.size(), -1);
  TextStore::Reader reader(texts);
  std::u16string wrapped;  // a wrapped text whose lines do not all fit its column
  for (std::uint32_t r = 0; r < sheet.rows.size(); ++r) {
    std::erase_if(active, [r](const Rect& m) { return m.last_row < r; });
    while (next < pending.size() && pending[next].first_row <= r) active.push_back(pending[next++]);
    auto& cells = sheet.rows[r].cells;
    for (auto it = FirstAtOrAfter(cells, first); it != cells.end() && it->column <= last; ++it) {
      if (it->kind != CellKind::kText || texts.IsEmpty(it->text)) continue;
      if (!active.empty() && std::any_of(active.begin(), active.end(),
                                         [&](const Rect& m) { return Contains(m, r, it->column); }))
        continue;
      const Style& style = styles.Get(it->style);
      const FitFont font{style.font.size, style.font.bold};
      const double column = current[it->column - first];
      double& best = widths[it->column - first];
      // The stored longest line answers for every text that FitTextWidth would not wrap, so
      // only the others are read; and those only while the column's best is below its width,
      // which a wrapped text never passes.
      double width = LineWidth(texts.LongestLine(it->text), font);
      if (style.wrap && width > column) {
        if (best >= column) continue;
        const TextStore::View view = reader.Get(it->text);
        wrapped.resize(view.length);
        for (std::size_t i = 0; i < view.length; ++i) wrapped[i] = view.At(i);
        width = FitTextWidth(wrapped, true, font, column);
      }
      best = std::max(best, width);
    }
  }
  for (std::uint32_t c = first; c <= last; ++c) {
    if (widths[c - first] < 0) continue;
    SplitBefore(sheet.columns, c);
    SplitBefore(sheet.columns, c + 1);
    ColumnRun& run = sheet.columns[RunIndex(sheet.columns, c)];
    run.width = widths[c - first];
    run.custom_width = true;
  }
  JoinColumns(sheet);
}

}  // namespace sheets
