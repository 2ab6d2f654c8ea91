#include "sheets/xls_sheet.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "sheets/xls_drawing.h"
#include "sheets/xls_record.h"

namespace sheets::xls {
namespace {

constexpr std::uint32_t kRowsPerBlock = 32;
constexpr std::size_t kMergedAreasPerRecord = 1026;
constexpr std::uint16_t kDefaultRowTwips = static_cast<std::uint16_t>(kDefaultRowHeight * 20);
// ROW: the flag every ROW record sets, the height set by hand, the row hidden (height 0).
constexpr std::uint32_t kRowAlwaysSet = 0x0100;
constexpr std::uint32_t kRowCustomHeight = 0x0040;
constexpr std::uint32_t kRowHidden = 0x0020;
constexpr std::size_t kRowRecordSize = 20;  // header and data
// COLINFO: the width set by hand, the column hidden.
constexpr std::uint16_t kColumnCustomWidth = 0x0002;
constexpr std::uint16_t kColumnHidden = 0x0001;
// The error value #N/A in a BOOLERR record.
constexpr std::uint8_t kErrorNA = 0x2A;

bool IsBlankCell(const Cell& cell, const TextStore& texts) {
  return cell.kind == CellKind::kBlank ||
         (cell.kind == CellKind::kText && texts.IsEmpty(cell.text));
}

// Returns the stream position of the record, whose offsets are patched later.
std::uint64_t WriteIndex(CompoundFileWriter& out, std::uint32_t first_row, std::uint32_t end_row,
                         std::size_t blocks) {
  const std::uint64_t at = out.Position();
  Record record(kIndex);
  record.U32(0).U32(first_row).U32(end_row).U32(0);
  for (std::size_t i = 0; i < blocks; ++i) record.U32(0);
  record.WriteTo(out);
  return at;
}

void WriteDefaultrowheight(CompoundFileWriter& out) {
  Record(kDefaultrowheight).U16(0).U16(kDefaultRowTwips).WriteTo(out);
}

void WriteDefcolwidth(CompoundFileWriter& out) { Record(kDefcolwidth).U16(8).WriteTo(out); }

// Calculation: automatic, at most 100 iterations of at most 0.001 change, but no iterating;
// A1 references; recalculated before saving.
void WriteCalcmode(CompoundFileWriter& out) { Record(kCalcmode).U16(1).WriteTo(out); }
void WriteCalccount(CompoundFileWriter& out) { Record(kCalccount).U16(100).WriteTo(out); }
void WriteRefmode(CompoundFileWriter& out) { Record(kRefmode).U16(1).WriteTo(out); }
void WriteIteration(CompoundFileWriter& out) { Record(kIteration).U16(0).WriteTo(out); }
void WriteDelta(CompoundFileWriter& out) { Record(kDelta).F64(0.001).WriteTo(out); }
void WriteSaverecalc(CompoundFileWriter& out) { Record(kSaverecalc).U16(1).WriteTo(out); }

// Row and column headings and grid lines are not printed; the grid-lines setting was made.
void WritePrintheaders(CompoundFileWriter& out) { Record(kPrintheaders).U16(0).WriteTo(out); }
void WritePrintgridlines(CompoundFileWriter& out) { Record(kPrintgridlines).U16(0).WriteTo(out); }
void WriteGridset(CompoundFileWriter& out) { Record(kGridset).U16(1).WriteTo(out); }

// No outline, so no room for its symbols.
void WriteGuts(CompoundFileWriter& out) { Record(kGuts).U16(0).U16(0).U16(0).U16(0).WriteTo(out); }

// A worksheet showing automatic page breaks and outline symbols, summary rows below and summary
// columns right of their details.
void WriteWsbool(CompoundFileWriter& out) { Record(kWsbool).U16(0x04C1).WriteTo(out); }

// A header or footer: the text with its section codes, or an empty record for none.
void WriteHeaderFooter(CompoundFileWriter& out, std::uint16_t type, const std::string& utf8) {
  Record record(type);
  if (!utf8.empty()) record.Text(platform::Utf8ToWide(utf8), 2);
  record.WriteTo(out);
}

void WriteHeader(CompoundFileWriter& out) { WriteHeaderFooter(out, kHeader, ""); }

void WriteFooter(CompoundFileWriter& out, const PageSetup& page) {
  WriteHeaderFooter(out, kFooter, page.center_footer.empty() ? "" : "&C" + page.center_footer);
}

// The printed area is not centred on the page.
void WriteHcenter(CompoundFileWriter& out) { Record(kHcenter).U16(0).WriteTo(out); }
void WriteVcenter(CompoundFileWriter& out) { Record(kVcenter).U16(0).WriteTo(out); }

// A margin in inches as the page setup was given it in points: to 15 significant digits, so that
// 21.6 points is 0.3 inches rather than the nearest double's 0.30000000000000004.
double Inches(double points) {
  constexpr double kPointsPerInch = 72;
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, points / kPointsPerInch,
                                 std::chars_format::general, 15)
                       .ptr;
  double inches = 0;
  std::from_chars(digits, end, inches);
  return inches;
}

// A margin record: the margin in inches.
void WriteMargin(CompoundFileWriter& out, std::uint16_t type, double points) {
  Record(type).F64(Inches(points)).WriteTo(out);
}

void WriteLeftmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kLeftmargin, page.left_margin);
}
void WriteRightmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kRightmargin, page.right_margin);
}
void WriteTopmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kTopmargin, page.top_margin);
}
void WriteBottommargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kBottommargin, page.bottom_margin);
}

// Paper and orientation, at full scale from page 1, pages down then across, the header and
// footer margins in inches; the printer settings are valid.
void WriteSetup(CompoundFileWriter& out, const PageSetup& page) {
  const std::uint16_t flags = page.landscape ? 0x0000 : 0x0002;  // fPortrait
  Record(kSetup)
      .U16(static_cast<std::uint16_t>(page.paper_size))
      .U16(100)  // scale, per cent
      .U16(1)    // first page number
      .U16(1)    // pages wide and high when fitted, which it is not
      .U16(1)
      .U16(flags)
      .U16(600)  // resolution, dots per inch
      .U16(600)
      .F64(Inches(page.header_margin))
      .F64(Inches(page.footer_margin))
      .U16(1)  // copies
      .WriteTo(out);
}

// The filter's drop-down entries, one per column of its range.
void WriteAutofilterinfo(CompoundFileWriter& out, const Rect& area) {
  const std::uint32_t last = std::min(area.last_column, kXlsMaxColumns - 1);
  Record(kAutofilterinfo)
      .U16(static_cast<std::uint16_t>(last - area.first_column + 1))
      .WriteTo(out);
}

// Widths are kept in 1/256 of the default font's digit width, cell margins included: with the
// 11-point default font a digit is 7 pixels wide and the margins take 5.
std::uint16_t ColumnWidthUnits(double characters) {
  if (characters <= 0) return 0;
  const double pixels =
      characters < 1 ? std::round(characters * 12) : std::round(characters * 7) + 5;
  // The format holds at most 255 digits, margins included.
  return static_cast<std::uint16_t>(std::floor(std::min(pixels, 255.0 * 7) * 256 / 7));
}

void WriteColinfo(CompoundFileWriter& out, const ColumnRun& run, std::uint16_t xf) {
  const double width = run.custom_width ? run.width : kDefaultColumnWidth;
  std::uint16_t flags = run.custom_width ? kColumnCustomWidth : 0;
  if (width <= 0) flags |= kColumnHidden;
  Record(kColinfo)
      .U16(static_cast<std::uint16_t>(run.first))
      .U16(static_cast<std::uint16_t>(std::min(run.last, kXlsMaxColumns - 1)))
      .U16(ColumnWidthUnits(width))
      .U16(xf)
      .U16(flags)
      .U16(0)
      .WriteTo(out);
}

void WriteDimensions(CompoundFileWriter& out, std::uint32_t first_row, std::uint32_t end_row,
                     std::uint16_t first_column, std::uint16_t end_column) {
  Record(kDimensions)
      .U32(first_row)
      .U32(end_row)
      .U16(first_column)
      .U16(end_column)
      .U16(0)
      .WriteTo(out);
}

void WriteRow(CompoundFileWriter& out, std::uint32_t index, const Row& row) {
  const std::uint16_t first = row.cells.empty() ? 0 : row.cells.front().column;
  const std::uint16_t end =
      row.cells.empty() ? 0 : static_cast<std::uint16_t>(row.cells.back().column + 1);
  std::uint16_t twips = kDefaultRowTwips;
  std::uint32_t flags = kRowAlwaysSet | std::uint32_t{kDefaultCellXf} << 16;
  if (row.custom_height) {
    twips = static_cast<std::uint16_t>(std::clamp(std::lround(row.height * 20), 0L, 0x7FFFL));
    flags |= kRowCustomHeight;
    if (twips == 0) flags |= kRowHidden;
  }
  Record(kRow)
      .U16(static_cast<std::uint16_t>(index))
      .U16(first)
      .U16(end)
      .U16(twips)
      .U16(0)
      .U16(0)
      .U32(flags)
      .WriteTo(out);
}

void WriteLabelsst(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                   std::uint16_t xf, std::uint32_t sst) {
  Record(kLabelsst).U16(row).U16(column).U16(xf).U32(sst).WriteTo(out);
}

void WriteBlank(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                std::uint16_t xf) {
  Record(kBlank).U16(row).U16(column).U16(xf).WriteTo(out);
}

// Blank cells of consecutive columns, one XF each.
void WriteMulblank(CompoundFileWriter& out, std::uint16_t row, std::uint16_t first_column,
                   const std::uint16_t* xfs, std::size_t count) {
  assert(count >= 2);  // one blank cell is a BLANK record
  Record record(kMulblank);
  record.U16(row).U16(first_column);
  for (std::size_t i = 0; i < count; ++i) record.U16(xfs[i]);
  record.U16(static_cast<std::uint16_t>(first_column + count - 1)).WriteTo(out);
}

void WriteNumber(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column, std::uint16_t xf,
                 double value) {
  Record(kNumber).U16(row).U16(column).U16(xf).F64(value).WriteTo(out);
}

// A truth value, or the error value #N/A.
void WriteBoolerr(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                  std::uint16_t xf, std::uint8_t value, bool error) {
  Record(kBoolerr).U16(row).U16(column).U16(xf).U8(value).U8(error ? 1 : 0).WriteTo(out);
}

void WriteDbcell(CompoundFileWriter& out, std::uint32_t to_first_row,
                 const std::vector<std::uint16_t>& cell_offsets) {
  Record record(kDbcell);
  record.U32(to_first_row);
  for (const std::uint16_t offset : cell_offsets) record.U16(offset);
  record.WriteTo(out);
}

void WriteMergedcells(CompoundFileWriter& out, const Rect* areas, std::size_t count) {
  assert(count > 0 && count <= kMergedAreasPerRecord);
  Record record(kMergedcells);
  record.U16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    record.U16(static_cast<std::uint16_t>(areas[i].first_row))
        .U16(static_cast<std::uint16_t>(areas[i].last_row))
        .U16(static_cast<std::uint16_t>(areas[i].first_column))
        .U16(static_cast<std::uint16_t>(areas[i].last_column));
  record.WriteTo(out);
}

void WriteWindow2(CompoundFileWriter& out, bool selected, const SheetView& view) {
  // Grid lines, headers, zeros, automatic grid colour, outline symbols; the first sheet is also
  // the selected and shown one. Frozen panes are frozen without a split bar.
  constexpr std::uint16_t kShown = 0x00B6;
  constexpr std::uint16_t kSelectedAndActive = 0x0600;
  constexpr std::uint16_t kFrozenWithoutSplit = 0x0108;
  std::uint16_t flags = selected ? kShown | kSelectedAndActive : kShown;
  if (view.HasFrozenPanes()) flags |= kFrozenWithoutSplit;
  Record(kWindow2).U16(flags).U16(0).U16(0).U32(kSystemText).U16(0).U16(0).U32(0).WriteTo(out);
}

// The panes of a frozen view, and which of them is active (0 lower right, 1 upper right, 2 lower
// left, 3 upper left).
std::uint8_t ActivePane(const SheetView& view) {
  if (!view.HasFrozenPanes()) return 3;
  if (view.split_rows > 0 && view.split_columns > 0) return 0;
  return view.split_rows > 0 ? 2 : 1;
}

// Frozen panes: the rows above and the columns left of the split, where the lower right pane
// starts, and the active pane.
void WritePane(CompoundFileWriter& out, const SheetView& view) {
  const auto columns = static_cast<std::uint16_t>(std::min(view.split_columns, kXlsMaxColumns - 1));
  const auto rows = static_cast<std::uint16_t>(std::min(view.split_rows, kXlsMaxRows - 1));
  Record(kPane)
      .U16(columns)
      .U16(rows)
      .U16(rows)
      .U16(columns)
      .U8(ActivePane(view))
      .U8(0)
      .WriteTo(out);
}

// The selection of one pane: its first cell, active and selected alone.
void WriteSelection(CompoundFileWriter& out, std::uint8_t pane, std::uint16_t row,
                    std::uint16_t column) {
  Record(kSelection)
      .U8(pane)
      .U16(row)
      .U16(column)
      .U16(0)  // the active cell lies in the first selected area
      .U16(1)
      .U16(row)
      .U16(row)
      .U8(static_cast<std::uint8_t>(column))
      .U8(static_cast<std::uint8_t>(column))
      .WriteTo(out);
}

void WriteCells(CompoundFileWriter& out, std::uint16_t r, const Row& row, const Book& book,
                const WorkbookTables& tables) {
  const std::vector<Cell>& cells = row.cells;
  std::uint16_t blanks[kXlsMaxColumns];
  for (std::size_t i = 0; i < cells.size();) {
    const Cell& cell = cells[i];
    assert(i == 0 || cells[i - 1].column < cell.column);  // sorted, one cell per column
    assert(cell.column < kXlsMaxColumns);
    const std::uint16_t xf = tables.Xf(cell.style);
    if (IsBlankCell(cell, book.texts)) {
      std::size_t n = 0;
      while (i + n < cells.size() && IsBlankCell(cells[i + n], book.texts) &&
             cells[i + n].column == cell.column + n) {
        blanks[n] = tables.Xf(cells[i + n].style);
        ++n;
      }
      if (n == 1)
        WriteBlank(out, r, cell.column, xf);
      else
        WriteMulblank(out, r, cell.column, blanks, n);
      i += n;
      continue;
    }
    switch (cell.kind) {
      case CellKind::kText:
        WriteLabelsst(out, r, cell.column, xf, tables.sst().Index(cell.text));
        break;
      case CellKind::kNumber: WriteNumber(out, r, cell.column, xf, cell.number()); break;
      case CellKind::kBool:
        WriteBoolerr(out, r, cell.column, xf, cell.boolean ? 1 : 0, false);
        break;
      case CellKind::kErrorNA: WriteBoolerr(out, r, cell.column, xf, kErrorNA, true); break;
      case CellKind::kBlank: break;
    }
    ++i;
  }
}

bool HasRecord(const Row& row) { return !row.cells.empty() || row.custom_height; }

// The rows and columns of a sheet that records describe, and where its row blocks begin.
struct SheetExtent {
  std::uint32_t rows = 0;  // rows the format holds, of those the sheet has
  std::uint32_t first_row = 0, end_row = 0;
  std::uint16_t first_column = 0, end_column = 0;
  std::vector<std::uint32_t> block_starts;  // first row of each row block
};

SheetExtent ExtentOf(const Sheet& sheet) {
  SheetExtent e;
  e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(sheet.rows.size(), kXlsMaxRows));
  e.first_column = 0xFFFF;
  for (std::uint32_t r = 0; r < e.rows; ++r) {
    const Row& row = sheet.rows[r];
    if (!HasRecord(row)) continue;
    if (e.end_row == 0) e.first_row = r;
    e.end_row = r + 1;
    if (e.block_starts.empty() || r / kRowsPerBlock != e.block_starts.back() / kRowsPerBlock)
      e.block_starts.push_back(r);
    if (!row.cells.empty()) {
      e.first_column = std::min<std::uint16_t>(e.first_column, row.cells.front().column);
      e.end_column = std::max<std::uint16_t>(
          e.end_column, static_cast<std::uint16_t>(row.cells.back().column + 1));
    }
  }
  if (e.end_column == 0) e.first_column = 0;
  return e;
}

// The cell table: per block of 32 rows, the ROW records, the rows' cells, and a DBCELL. Appends
// the position of each DBCELL to `index_positions`, for the INDEX record.
void WriteCellTable(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                    const WorkbookTables& tables, const SheetExtent& extent,
                    std::vector<std::uint32_t>& index_positions) {
  std::vector<std::uint16_t> cell_offsets;
  for (const std::uint32_t begin : extent.block_starts) {
    const std::uint32_t end = std::min(extent.rows, (begin / kRowsPerBlock + 1) * kRowsPerBlock);
    const std::uint64_t first_row_record = out.Position();
    for (std::uint32_t r = begin; r < end; ++r)
      if (HasRecord(sheet.rows[r])) WriteRow(out, r, sheet.rows[r]);
    // Offsets to each row's first cell: the first from the end of the first ROW record, the
    // others from the previous row's first cell.
    cell_offsets.clear();
    std::uint64_t previous = first_row_record + kRowRecordSize;
    for (std::uint32_t r = begin; r < end; ++r) {
      if (!HasRecord(sheet.rows[r])) continue;
      const std::uint64_t start = out.Position();
      assert(start - previous <= 0xFFFF);  // a DBCELL offset has 16 bits
      cell_offsets.push_back(static_cast<std::uint16_t>(start - previous));
      previous = start;
      WriteCells(out, static_cast<std::uint16_t>(r), sheet.rows[r], book, tables);
    }
    index_positions.push_back(static_cast<std::uint32_t>(out.Position()));
    WriteDbcell(out, static_cast<std::uint32_t>(out.Position() - first_row_record), cell_offsets);
  }
}

// WINDOW2, and the panes and selections of the sheet's window.
void WriteSheetView(CompoundFileWriter& out, const SheetView& view, bool selected) {
  WriteWindow2(out, selected, view);
  if (view.HasFrozenPanes()) {
    WritePane(out, view);
    const auto row = static_cast<std::uint16_t>(std::min(view.split_rows, kXlsMaxRows - 1));
    const auto column =
        static_cast<std::uint16_t>(std::min(view.split_columns, kXlsMaxColumns - 1));
    // The upper left pane keeps its first cell; the active pane gets its own first cell.
    WriteSelection(out, 3, 0, 0);
    WriteSelection(out, ActivePane(view), ActivePane(view) == 1 ? 0 : row,
                   ActivePane(view) == 2 ? 0 : column);
  } else {
    WriteSelection(out, 3, 0, 0);
  }
}

// The merged areas of more than one cell, at most 1,026 a record.
void WriteMergedAreas(CompoundFileWriter& out, const Sheet& sheet) {
  std::vector<Rect> merged;
  for (const Rect& area : sheet.merged)
    if (area.first_row != area.last_row || area.first_column != area.last_column)
      merged.push_back(area);
  for (std::size_t i = 0; i < merged.size(); i += kMergedAreasPerRecord)
    WriteMergedcells(out, merged.data() + i, std::min(kMergedAreasPerRecord, merged.size() - i));
}

}  // namespace

void WriteSheet(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                const WorkbookTables& tables, bool selected, std::uint32_t drawing) {
  const SheetExtent extent = ExtentOf(sheet);
  WriteBof(out, kWorksheetSubstream);
  const std::uint64_t index =
      WriteIndex(out, extent.first_row, extent.end_row, extent.block_starts.size());
  WriteCalcmode(out);
  WriteCalccount(out);
  WriteRefmode(out);
  WriteIteration(out);
  WriteDelta(out);
  WriteSaverecalc(out);
  WritePrintheaders(out);
  WritePrintgridlines(out);
  WriteGridset(out);
  WriteGuts(out);
  WriteDefaultrowheight(out);
  WriteWsbool(out);
  const PageSetup& page = sheet.page_setup;
  WriteHeader(out);
  WriteFooter(out, page);
  WriteHcenter(out);
  WriteVcenter(out);
  WriteLeftmargin(out, page);
  WriteRightmargin(out, page);
  WriteTopmargin(out, page);
  WriteBottommargin(out, page);
  WriteSetup(out, page);
  // The INDEX record gets the positions of DEFCOLWIDTH and of every DBCELL once they are known.
  std::vector<std::uint32_t> index_positions{static_cast<std::uint32_t>(out.Position())};
  WriteDefcolwidth(out);
  for (const ColumnRun& run : sheet.columns)
    if (run.first < kXlsMaxColumns && (run.custom_width || run.style != 0))
      WriteColinfo(out, run, tables.Xf(run.style));
  if (HasXlsAutofilter(sheet)) WriteAutofilterinfo(out, sheet.autofilter);
  WriteDimensions(out, extent.first_row, extent.end_row, extent.first_column, extent.end_column);
  WriteCellTable(out, book, sheet, tables, extent, index_positions);
  Put32At(out, index + 16, index_positions);

  WriteFilterButtons(out, sheet, drawing);
  WriteSheetView(out, sheet.view, selected);
  WriteMergedAreas(out, sheet);
  WriteEof(out);
}

}  // namespace sheets::xls
