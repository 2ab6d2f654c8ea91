/*
 * Forwards news of lost or shortened cell text to a single listener, held by a plain pointer that
 * is not deleted here: its owner must install another, or null, before destroying it.
 */
#include "platform/cells.h"

#include <utility>

namespace platform {
namespace {
CellListener* cell_listener = nullptr;
}  // namespace

CellListener::~CellListener() = default;

CellListener* SetCellListener(CellListener* listener) {
  return std::exchange(cell_listener, listener);
}

void TellCellTextFailed(std::int32_t row, std::int32_t column, AnsiStringView message) noexcept {
  if (cell_listener) cell_listener->CellTextFailed(row, column, message);
}

void TellCellTextCut(std::int32_t row, std::int32_t column, std::size_t length,
                     std::size_t kept) noexcept {
  if (cell_listener) cell_listener->CellTextCut(row, column, length, kept);
}

}  // namespace platform
