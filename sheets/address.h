// A1-style references: the names by which the automation surface addresses cells.
#pragma once

#include <cstdint>
#include <string_view>

#include "sheets/model.h"

namespace sheets {

// The rectangle that `reference` names: a cell ("B3"), a rectangle ("A1:C4"), whole columns
// ("A:C") or whole rows ("3:5"). Column letters may be of either case and a "$" may stand before
// a column or a row; columns run from A to XFD, rows from 1 to 1048576. Raises EOleException for
// anything else.
Rect ParseReference(std::u16string_view reference);

// The smallest rectangle that holds both.
Rect BoundingRect(const Rect& a, const Rect& b);

// True when the rectangle holds every row of the sheet.
constexpr bool CoversAllRows(const Rect& r) {
  return r.first_row == 0 && r.last_row == kMaxRows - 1;
}

}  // namespace sheets
