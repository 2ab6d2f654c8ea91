/*
 * Turns one sheet of the model into worksheet XML, a chunk of rows at a time. The constructor
 * fixes where the chunks start and which merged areas are kept; Make then only reads that state,
 * so chunks can be made in any order but must be joined in chunk order. The first chunk opens the
 * document up to sheetData and the last one closes it, while those between hold rows alone. Text
 * cells hold indexes into the shared strings, and their number is added up in text_cells_, the one
 * member Make changes.
 */
#include "sheets/xlsx_sheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "sheets/xlsx_shared_strings.h"
#include "sheets/xlsx_xml.h"

namespace sheets::xlsx {
namespace {

// A column width in characters as the file stores it: the characters of the default font's
// digit (7 pixels) plus the cell's 5 pixels of margin, counted in 1/256 of a digit, and at most
// 255 characters of it.
double StoredWidth(double characters) {
  constexpr double kDigit = 7, kMargin = 5;
  // At this cap the width is 1780 + 5 = 1785 pixels, exactly 255 digits of 7.
  constexpr double kMaxCharacters = (255 * kDigit - kMargin) / kDigit;
  if (characters <= 0) return 0;
  characters = std::min(characters, kMaxCharacters);
  // Below one character the margin shrinks with the width: 0.5 gives 6 pixels, stored as 219/256.
  // From one on it is added whole: 10 gives 70 + 5 = 75 pixels, and 75 / 7 * 256, cut to 2742, is
  // stored as 10.7109375.
  const double pixels = characters < 1 ? std::floor(characters * (kDigit + kMargin) + 0.5)
                                       : std::floor(characters * kDigit + 0.5) + kMargin;
  return static_cast<double>(static_cast<std::uint32_t>(pixels / kDigit * 256)) / 256;
}

}  // namespace

SheetPart::SheetPart(const Book& book, const Sheet& sheet, bool selected)
    : book_(book), sheet_(sheet), selected_(selected) {
  std::size_t cells = 0;
  // A sheet without rows still has this one chunk, which then carries both head and tail.
  chunk_starts_.push_back(0);
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    // The row itself counts as one, so that long runs of empty rows are split too. Rows of 9 cells
    // count 10 each: the 820th brings the sum to 8200 and ends the chunk.
    cells += sheet.rows[r].cells.size() + 1;
    if (cells >= kCellsPerChunk && r + 1 < sheet.rows.size()) {
      chunk_starts_.push_back(r + 1);
      cells = 0;
    }
  }
  merged_ = sheet.merged;
  std::erase_if(merged_, [](const Rect& a) {
    // The format keeps no one-cell merged area.
    return a.first_row == a.last_row && a.first_column == a.last_column;
  });
  // Areas that start in the same row keep the order they have in the model.
  std::stable_sort(merged_.begin(), merged_.end(),
                   [](const Rect& a, const Rect& b) { return a.first_row < b.first_row; });
}

// Cells can be given a flat size because their texts are in another part: an error cell, for one,
// ends in 33 fixed characters after its name and style.
std::uint64_t SheetPart::Bound() const {
  std::uint64_t bytes = 4096 + 6 * sheet_.page_setup.center_footer.size() +
                        96 * sheet_.columns.size() + 64 * merged_.size();
  for (const Row& row : sheet_.rows) bytes += 96 + 72 * std::uint64_t{row.cells.size()};
  return bytes;
}

void SheetPart::Make(std::size_t chunk, std::string& x) const {
  if (chunk == 0) WriteHead(x);
  const std::size_t first = chunk_starts_[chunk];
  const std::size_t last =
      chunk + 1 < chunk_starts_.size() ? chunk_starts_[chunk + 1] : sheet_.rows.size();
  // Counted locally and added once per chunk, so that threads don't contend for the atomic at each
  // cell. The total is complete only when every chunk has been made, and making one twice counts
  // its texts twice.
  std::uint64_t texts = 0;
  for (std::size_t r = first; r < last; ++r) WriteRow(x, static_cast<std::uint32_t>(r), texts);
  text_cells_ += texts;
  if (chunk + 1 == chunk_starts_.size()) WriteTail(x);
}

void SheetPart::WriteHead(std::string& x) const {
  x += kDeclaration;
  x += "<worksheet xmlns=\"";
  x += kMainNamespace;
  x += "\" xmlns:r=\"";
  x += kRelationships;
  x += "\">";
  // The format fixes the order of these elements. The sheetData opened last stays open across the
  // chunks until WriteTail closes it.
  WriteDimension(x);
  WriteSheetViews(x);
  x += "<sheetFormatPr defaultRowHeight=\"15\"/>";
  WriteCols(x);
  x += "<sheetData>";
}

void SheetPart::WriteDimension(std::string& x) const {
  // UINT32_MAX in first_row means that nothing has been taken yet.
  std::uint32_t first_row = UINT32_MAX, last_row = 0, first_column = UINT32_MAX, last_column = 0;
  const auto take = [&](std::uint32_t row, std::uint32_t first, std::uint32_t last) {
    first_row = std::min(first_row, row);
    last_row = std::max(last_row, row);
    first_column = std::min(first_column, first);
    last_column = std::max(last_column, last);
  };
  for (std::size_t r = 0; r < sheet_.rows.size(); ++r) {
    const Row& row = sheet_.rows[r];
    // Cells must be in column order, as only the first and last are looked at. Once a column is
    // known, a row with just a height extends the area downwards only: cells in B1:C1 and a height
    // on row 4 give B1:C4.
    if (!row.cells.empty())
      take(static_cast<std::uint32_t>(r), row.cells.front().column, row.cells.back().column);
    else if (row.custom_height)
      take(static_cast<std::uint32_t>(r), first_column == UINT32_MAX ? 0 : first_column, 0);
  }
  for (const Rect& area : merged_) {
    take(area.first_row, area.first_column, area.last_column);
    take(area.last_row, area.first_column, area.last_column);
  }
  x += "<dimension ref=\"";
  if (first_row == UINT32_MAX) {
    x += "A1";
  } else {
    AppendCellName(x, first_row, first_column);
    if (first_row != last_row || first_column != last_column) {
      x += ':';
      AppendCellName(x, last_row, last_column);
    }
  }
  x += "\"/>";
}

void SheetPart::WriteSheetViews(std::string& x) const {
  x += selected_ ? "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\""
                 : "<sheetViews><sheetView workbookViewId=\"0\"";
  if (!sheet_.view.HasFrozenPanes()) {
    x += "/></sheetViews>";
    return;
  }
  x += '>';
  WritePane(x);
  x += "</sheetView></sheetViews>";
}

void SheetPart::WritePane(std::string& x) const {
  const SheetView& view = sheet_.view;
  // WriteSheetViews calls this only for frozen panes. With columns alone frozen the scrolling pane
  // is the top right one, with rows alone the bottom left one.
  const char* pane = view.split_rows == 0      ? "topRight"
                     : view.split_columns == 0 ? "bottomLeft"
                                               : "bottomRight";
  x += "<pane";
  if (view.split_columns > 0) {
    x += " xSplit=\"";
    Append(x, view.split_columns);
    x += '"';
  }
  if (view.split_rows > 0) {
    x += " ySplit=\"";
    Append(x, view.split_rows);
    x += '"';
  }
  // The active pane's first cell is its top left one, and it is selected, as in the .xls.
  std::string first;
  // The split counts serve as zero-based indexes of the first cell that scrolls: 1 row and 2
  // columns frozen give C2.
  AppendCellName(first, view.split_rows, view.split_columns);
  x += " topLeftCell=\"";
  x += first;
  x += "\" activePane=\"";
  x += pane;
  x += "\" state=\"frozen\"/><selection pane=\"";
  x += pane;
  x += "\" activeCell=\"";
  x += first;
  x += "\" sqref=\"";
  x += first;
  x += "\"/>";
}

void SheetPart::WriteCols(std::string& x) const {
  bool any = false;
  for (const ColumnRun& run : sheet_.columns) {
    // The cols element is opened at the first run that passes this test, since the format allows
    // no empty one.
    if (!run.custom_width && run.style == 0) continue;
    if (!any) x += "<cols>";
    any = true;
    x += "<col min=\"";
    // Columns count from 0 in the model and from 1 in the file; the sum is made in 64 bits so that
    // it can't wrap.
    Append(x, std::uint64_t{run.first} + 1);
    x += "\" max=\"";
    Append(x, std::uint64_t{run.last} + 1);
    x += "\" width=\"";
    // A run kept for its style alone still gets a width, the default one, but no customWidth mark.
    AppendDouble(x, StoredWidth(run.custom_width ? run.width : kDefaultColumnWidth));
    x += "\"";
    if (run.style != 0) {
      x += " style=\"";
      Append(x, run.style);
      x += "\"";
    }
    if (run.custom_width) x += " customWidth=\"1\"";
    x += "/>";
  }
  if (any) x += "</cols>";
}

void SheetPart::WriteRow(std::string& x, std::uint32_t r, std::uint64_t& texts) const {
  const Row& row = sheet_.rows[r];
  // Skipped rows leave no gap to fill, because each row written carries its own number.
  if (row.cells.empty() && !row.custom_height) return;
  char number[12];
  const auto number_end = std::to_chars(number, number + sizeof number, r + 1).ptr;
  // A view of the local buffer, made once and reused in the name of each cell of the row.
  const std::string_view row_number(number, static_cast<std::size_t>(number_end - number));
  x += "<row r=\"";
  x += row_number;
  x += '"';
  if (row.custom_height) {
    x += " ht=\"";
    AppendDouble(x, row.height);
    x += "\" customHeight=\"1\"";
  }
  if (row.cells.empty()) {
    x += "/>";
    return;
  }
  x += '>';
  for (const Cell& cell : row.cells) WriteCell(x, row_number, cell, texts);
  x += "</row>";
}

void SheetPart::WriteCell(std::string& x, std::string_view row_number, const Cell& cell,
                          std::uint64_t& texts) const {
  x += "<c r=\"";
  AppendColumnName(x, cell.column);
  x += row_number;
  x += '"';
  if (cell.style != 0) {
    x += " s=\"";
    Append(x, cell.style);
    x += '"';
  }
  switch (cell.kind) {
    case CellKind::kText:
      // An empty text is no text to a reader: the cell stays, blank.
      if (book_.texts.IsEmpty(cell.text)) break;
      ++texts;
      x += " t=\"s\"><v>";
      // With the empty text at id 3, the text of id 5 is written as 4.
      Append(x, SharedStringIndex(book_.texts, cell.text));
      x += "</v></c>";
      return;
    case CellKind::kNumber:
      x += "><v>";
      AppendDouble(x, cell.number());
      x += "</v></c>";
      return;
    case CellKind::kBool:
      x += cell.boolean ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
      return;
    // The formula comes with its result, so a reader that doesn't calculate still shows the error.
    case CellKind::kErrorNA: x += " t=\"e\"><f>NA()</f><v>#N/A</v></c>"; return;
    case CellKind::kBlank: break;
  }
  x += "/>";
}

void SheetPart::WriteTail(std::string& x) const {
  x += "</sheetData>";
  // The order of these calls is the format's own: a merge list before the filter, say, would make
  // the sheet invalid.
  WriteAutoFilter(x);
  WriteMergeCells(x);
  WritePageMargins(x);
  WritePageSetup(x);
  WriteHeaderFooter(x);
  x += "</worksheet>";
}

void SheetPart::WriteAutoFilter(std::string& x) const {
  if (!sheet_.has_autofilter) return;
  const Rect& a = sheet_.autofilter;
  x += "<autoFilter ref=\"";
  AppendCellName(x, a.first_row, a.first_column);
  x += ':';
  AppendCellName(x, a.last_row, a.last_column);
  x += "\"/>";
}

void SheetPart::WritePageMargins(std::string& x) const {
  constexpr double kPointsPerInch = 72;
  const PageSetup& page = sheet_.page_setup;
  const std::pair<const char*, double> margins[] = {
      {"left", page.left_margin},     {"right", page.right_margin},
      {"top", page.top_margin},       {"bottom", page.bottom_margin},
      {"header", page.header_margin}, {"footer", page.footer_margin}};
  x += "<pageMargins";
  for (const auto& [name, points] : margins) {
    x += ' ';
    x += name;
    x += "=\"";
    // 54 points become 0.75 inches.
    AppendMeasure(x, points / kPointsPerInch);
    x += '"';
  }
  x += "/>";
}

void SheetPart::WritePageSetup(std::string& x) const {
  const PageSetup& page = sheet_.page_setup;
  x += "<pageSetup paperSize=\"";
  // A negative size would turn into a huge number in the unsigned cast, so it is written as 0.
  Append(x, static_cast<std::uint64_t>(std::max(page.paper_size, 0)));
  x += page.landscape ? "\" orientation=\"landscape\"/>" : "\" orientation=\"portrait\"/>";
}

void SheetPart::WriteHeaderFooter(std::string& x) const {
  const std::string& footer = sheet_.page_setup.center_footer;
  if (footer.empty()) return;
  // The &C code, which starts the centered section, is escaped here by hand; the footer's text
  // goes through AppendXstring.
  x += "<headerFooter><oddFooter>&amp;C";
  AppendXstring(x, footer, false);
  x += "</oddFooter></headerFooter>";
}

void SheetPart::WriteMergeCells(std::string& x) const {
  if (merged_.empty()) return;
  x += "<mergeCells count=\"";
  // The count is of the filtered list, the same one the loop writes.
  Append(x, merged_.size());
  x += "\">";
  for (const Rect& area : merged_) {
    x += "<mergeCell ref=\"";
    AppendCellName(x, area.first_row, area.first_column);
    x += ':';
    AppendCellName(x, area.last_row, area.last_column);
    x += "\"/>";
  }
  x += "</mergeCells>";
}

}  // namespace sheets::xlsx
