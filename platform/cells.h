// What the host is told of cells whose text did not reach the workbook as it was: a text that the
// export could not read, whose cell shows the error in its place, and a text longer than a cell
// holds, which the spreadsheet application cut. The export passes over both without a message,
// as it must; the host tells its user, who would not know otherwise that the saved workbook
// lacks something.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/strings.h"

namespace platform {

// The most characters (UTF-16 units) a cell's text holds; a longer text keeps its first ones.
inline constexpr std::size_t kMaxCellText = 32767;

class CellListener {
 public:
  virtual ~CellListener();
  // The text for the cell at `row` and `column` (both from 1) could not be read: `message` (in
  // Windows-1251) says why. Told for every read that fails, the same cell's among them.
  virtual void CellTextFailed(std::int32_t row, std::int32_t column,
                              AnsiStringView message) noexcept = 0;
  // A text of `length` characters written into the cell at `row` and `column` kept its first
  // `kept`.
  virtual void CellTextCut(std::int32_t row, std::int32_t column, std::size_t length,
                           std::size_t kept) noexcept = 0;
};

// Installs `listener` (null: none) and returns the one before.
CellListener* SetCellListener(CellListener* listener);

// Tell the listener, if there is one.
void TellCellTextFailed(std::int32_t row, std::int32_t column, AnsiStringView message) noexcept;
void TellCellTextCut(std::int32_t row, std::int32_t column, std::size_t length,
                     std::size_t kept) noexcept;

}  // namespace platform
