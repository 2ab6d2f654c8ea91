// The styles part of an .xlsx package, xl/styles.xml: one cell format (xf) per style of the
// book's table, in the table's order, so that a cell's format number is its style id and the
// sheets need no mapping. Fonts, fills, borders and number formats are each written once and
// shared by the formats that use them.
#pragma once

#include <string>

#include "sheets/model.h"

namespace sheets::xlsx {

std::string Styles(const Book& book);

}  // namespace sheets::xlsx
