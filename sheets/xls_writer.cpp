/*
 * Checks a book against the .xls grid and writes it as the "Workbook" stream of a compound file.
 * WriteXls builds the tables first, then writes the globals and the sheets in book order, all
 * sharing those tables. It does not check the grid itself, so CheckXlsLimits has to be called
 * before it.
 */
#include "sheets/xls_writer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysutils.h"
#include "sheets/cfb.h"
#include "sheets/errors.h"
#include "sheets/xls_drawing.h"
#include "sheets/xls_globals.h"
#include "sheets/xls_record.h"
#include "sheets/xls_sheet.h"
#include "sheets/xls_tables.h"

namespace sheets {
namespace {

// Counts and limits of the workbook in messages, as "65,536".
std::string Thousands(std::size_t n) { return platform::Thousands(static_cast<std::int64_t>(n)); }

}  // namespace

void CheckXlsLimits(const Book& book) {
  for (const Sheet& sheet : book.sheets) {
    // Counts, not indices: a last cell in column 255 makes 256 columns, which still fits.
    std::size_t rows = 0, columns = 0;
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      const Row& row = sheet.rows[r];
      // Empty rows without a set height do not count, so a long tail of them raises nothing.
      if (row.cells.empty() && !row.custom_height) continue;
      rows = r + 1;
      // Reads only the last cell, which relies on the cells of a row being in column order.
      if (!row.cells.empty())
        columns = std::max<std::size_t>(columns, row.cells.back().column + 1u);
    }
    for (const Rect& area : sheet.merged) {
      rows = std::max<std::size_t>(rows, area.last_row + 1u);
      columns = std::max<std::size_t>(columns, area.last_column + 1u);
    }
    if (rows > kXlsMaxRows || columns > kXlsMaxColumns)
      Raise("Sheet \"" + sheet.name + "\" uses " + Thousands(rows) + " rows and " +
            Thousands(columns) + " columns; the .xls format holds at most " +
            Thousands(kXlsMaxRows) + " rows and " + Thousands(kXlsMaxColumns) +
            " columns. Save the workbook as .xlsx.");
  }
}

void WriteXls(const Book& book, int fd) {
  // Built before the output is opened, so that a book with too many cell formats raises before
  // anything is written.
  const xls::WorkbookTables tables(book);
  CompoundFileWriter out(fd, u"Workbook");
  const std::vector<std::uint64_t> sheet_offsets = xls::WriteGlobals(out, book, tables);
  std::uint32_t drawing = 0;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    // The globals come before the sheets, so a sheet's position is known only now and is put in
    // afterwards, before the sheet's first record moves it on.
    xls::Put32At(out, sheet_offsets[i], {static_cast<std::uint32_t>(out.Position())});
    // Numbers only the sheets with filter buttons: if the first and third have them, they get 1
    // and 2.
    if (xls::FilterButtons(book.sheets[i]) > 0) ++drawing;
    xls::WriteSheet(out, book, book.sheets[i], tables, i == 0, drawing);
  }
  out.Finish();
}

}  // namespace sheets
