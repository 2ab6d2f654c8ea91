// AutoFit in the office, measured as docreg's engine measures (sheets/autofit.h) rather than by
// Calc's optimal width: the same texts get the same widths whichever application the export
// runs on. Calc measures with its own fonts and leaves wrapped texts out altogether, so its
// optimal width fitted a column of wrapped cells to its caption alone (the register's deadline
// column came out 7.6 characters wide, its dates broken over two lines).
#pragma once

#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "calc/values.h"

namespace calc {

// Fits the widths of the columns `first` to `last` (0-based) of `sheet` to their texts, as the
// engine's AutoFit fits whole columns: each column's texts, wrap flags and fonts as the office
// holds them, at the column's current width, through sheets::FitColumnWidth. Texts in merged
// areas, empty texts and numbers do not count; a column without text keeps its width. Widths
// and font sizes are counted in the workbook's `standard` font. Raises what the office raises.
void FitColumns(const css::uno::Reference<css::sheet::XSpreadsheet>& sheet, sal_Int32 first,
                sal_Int32 last, const StandardFont& standard);

}  // namespace calc
