// A worksheet part of an .xlsx package, xl/worksheets/sheetN.xml: made in chunks of rows, each
// on its own, so that the chunks can be made and deflated on several threads (sheets/deflate.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/model.h"

namespace sheets::xlsx {

// Cells of a chunk of a sheet's rows: big enough that deflating chunks apart costs little in
// size, small enough that every core gets some.
inline constexpr std::size_t kCellsPerChunk = 8192;

class SheetPart {
 public:
  // `selected`: the sheet is the one the workbook opens on.
  SheetPart(const Book& book, const Sheet& sheet, bool selected);

  // The chunks the part is made in, of about kCellsPerChunk cells each.
  std::size_t chunks() const { return chunk_starts_.size(); }

  // At least the size of the part.
  std::uint64_t Bound() const;

  // The text cells of the chunks made so far.
  std::uint64_t text_cells() const { return text_cells_; }

  // Chunk `chunk` of the part into `x`: its rows, the part's head before the first rows and its
  // tail after the last. Chunks may be made on several threads at once.
  void Make(std::size_t chunk, std::string& x) const;

 private:
  void WriteHead(std::string& x) const;

  // The area of the cells, merged areas and rows of a height of their own.
  void WriteDimension(std::string& x) const;

  void WriteSheetViews(std::string& x) const;

  // Frozen panes: the rows above and the columns left of the split stay in view.
  void WritePane(std::string& x) const;

  // Runs of columns with a width or a style of their own.
  void WriteCols(std::string& x) const;

  void WriteRow(std::string& x, std::uint32_t r, std::uint64_t& texts) const;

  void WriteCell(std::string& x, std::string_view row_number, const Cell& cell,
                 std::uint64_t& texts) const;

  void WriteTail(std::string& x) const;

  void WriteAutoFilter(std::string& x) const;

  // Margins in inches; the model keeps points.
  void WritePageMargins(std::string& x) const;

  void WritePageSetup(std::string& x) const;

  void WriteHeaderFooter(std::string& x) const;

  void WriteMergeCells(std::string& x) const;

  const Book& book_;
  const Sheet& sheet_;
  bool selected_;
  std::vector<std::size_t> chunk_starts_;  // the first row of each chunk
  std::vector<Rect> merged_;
  mutable std::atomic<std::uint64_t> text_cells_{0};
};

}  // namespace sheets::xlsx
