// The filter's drop-down buttons in an .xls file: the format keeps them as drawing objects, one
// combo box over each caption cell, in a drawing per sheet (Office Art records) with an OBJ record
// each, and the workbook's drawing group in the globals. Readers that find the filter's range but
// no buttons show the filter without them.
#pragma once

#include <cstdint>
#include <vector>

#include "sheets/cfb.h"
#include "sheets/model.h"

namespace sheets::xls {

// The columns of a sheet's filter that get a button; 0 when it has no filter in the grid.
std::uint32_t FilterButtons(const Sheet& sheet);

// The workbook's drawing group: one shape-id cluster per drawing, each drawing `buttons[i]`
// buttons (at least one drawing) and its group shape, and the default look of shapes.
void WriteMsodrawinggroup(CompoundFileWriter& out, const std::vector<std::uint32_t>& buttons);

// The buttons of a sheet's filter, when it has one: the sheet's drawing, number `drawing`
// (1-based, in sheet order among the sheets with buttons), and an OBJ record per button.
void WriteFilterButtons(CompoundFileWriter& out, const Sheet& sheet, std::uint32_t drawing);

}  // namespace sheets::xls
