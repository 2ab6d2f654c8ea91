#include "calc/autofit.h"

#include <com/sun/star/awt/FontWeight.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSheetCellCursor.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XUsedAreaCursor.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string_view>
#include <vector>

#include "sheets/autofit.h"

namespace calc {
namespace {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;
using css::uno::XInterface;
using rtl::OUString;

// Rows whose texts cross the bridge in one call, so that a long sheet's texts are never all in
// memory at once.
constexpr sal_Int32 kRowsPerRead = 4096;

// What fitting needs of a cell's format.
struct Look {
  sheets::FitFont font;
  bool wrap = false;
  bool merged = false;  // in a merged area, whose texts do not count
};

// Rows `first_row` to `last_row` of a column have the look `look`.
struct Run {
  sal_Int32 first_row;
  sal_Int32 last_row;
  std::size_t look;
};

css::table::CellRangeAddress AddressOf(const Reference<XInterface>& range) {
  return Reference<css::sheet::XCellRangeAddressable>(range, UNO_QUERY_THROW)->getRangeAddress();
}

// The engine's sizes are of its own standard font, FitFont's default, which the bridge's
// workbooks have too (application.cpp); a workbook with another standard font is measured in
// that.
sheets::FitFont FontOf(const Reference<css::beans::XPropertySet>& format,
                       const StandardFont& standard) {
  float points = 0, weight = 0;
  format->getPropertyValue("CharHeight") >>= points;
  format->getPropertyValue("CharWeight") >>= weight;
  return sheets::FitFont{points / standard.points * sheets::FitFont{}.size,
                         weight > css::awt::FontWeight::NORMAL};
}

// Whether the cell at `column`, `row` lies in a merged area, its first cell or one it covers.
bool InMergedArea(const Reference<css::sheet::XSpreadsheet>& sheet, sal_Int32 column,
                  sal_Int32 row) {
  const Reference<css::sheet::XSheetCellCursor> cursor =
      sheet->createCursorByRange(Reference<css::sheet::XSheetCellRange>(
          sheet->getCellRangeByPosition(column, row, column, row), UNO_QUERY_THROW));
  cursor->collapseToMergedArea();
  const css::table::CellRangeAddress area = AddressOf(cursor);
  return area.StartColumn != area.EndColumn || area.StartRow != area.EndRow;
}

// The looks of the cells of `block`, by its columns, each column's runs in the order of their
// rows. Calc's unique cell formats give every format of the block once, with the ranges that
// have it; a merged area's cells have formats of their own (the merge is part of the format),
// so one cell of a format tells whether all of its cells are merged.
class Looks {
 public:
  Looks(const Reference<css::sheet::XSpreadsheet>& sheet,
        const Reference<css::table::XCellRange>& block, const StandardFont& standard) {
    const css::table::CellRangeAddress b = AddressOf(block);
    first_ = b.StartColumn;
    runs_.resize(static_cast<std::size_t>(b.EndColumn - b.StartColumn) + 1);
    const Reference<css::container::XIndexAccess> formats =
        Reference<css::sheet::XUniqueCellFormatRangesSupplier>(block, UNO_QUERY_THROW)
            ->getUniqueCellFormatRanges();
    for (sal_Int32 i = 0; i < formats->getCount(); ++i) {
      const Reference<css::sheet::XSheetCellRanges> ranges(formats->getByIndex(i), UNO_QUERY_THROW);
      const Sequence<css::table::CellRangeAddress> addresses = ranges->getRangeAddresses();
      if (!addresses.hasElements()) continue;
      const Reference<css::beans::XPropertySet> format(ranges, UNO_QUERY_THROW);
      Look look{FontOf(format, standard), false,
                InMergedArea(sheet, addresses[0].StartColumn, addresses[0].StartRow)};
      format->getPropertyValue("IsTextWrapped") >>= look.wrap;
      looks_.push_back(look);
      for (const css::table::CellRangeAddress& a : addresses)
        for (sal_Int32 c = std::max(a.StartColumn, b.StartColumn);
             c <= std::min(a.EndColumn, b.EndColumn); ++c)
          runs_[static_cast<std::size_t>(c - first_)].push_back(
              {a.StartRow, a.EndRow, looks_.size() - 1});
    }
    for (std::vector<Run>& column : runs_)
      std::sort(column.begin(), column.end(),
                [](const Run& x, const Run& y) { return x.first_row < y.first_row; });
  }

  // The look of the cell at `column`, `row` of the block's sheet.
  const Look& At(sal_Int32 column, sal_Int32 row) const {
    const std::vector<Run>& runs = runs_[static_cast<std::size_t>(column - first_)];
    auto after = std::upper_bound(runs.begin(), runs.end(), row,
                                  [](sal_Int32 r, const Run& run) { return r < run.first_row; });
    // The formats cover every cell of the block; should one not, it is a plain cell.
    if (after == runs.begin() || std::prev(after)->last_row < row) return plain_;
    return looks_[std::prev(after)->look];
  }

 private:
  sal_Int32 first_ = 0;
  std::vector<Look> looks_;
  std::vector<std::vector<Run>> runs_;
  Look plain_{sheets::FitFont{}, false, false};
};

// The column's width in characters, rounded as values.h says, so that a wrapped text takes
// the lines there that the engine counts at the width that was set.
double WidthOf(const Reference<css::table::XTableColumns>& columns, sal_Int32 index, double digit) {
  sal_Int32 width = 0;
  Reference<css::beans::XPropertySet>(columns->getByIndex(index), UNO_QUERY_THROW)
      ->getPropertyValue("Width") >>= width;
  return ColumnCharacters(width, digit);
}

}  // namespace

void FitColumns(const Reference<css::sheet::XSpreadsheet>& sheet, sal_Int32 first, sal_Int32 last,
                const StandardFont& standard) {
  // Only the used area holds texts.
  const Reference<css::sheet::XSheetCellCursor> cursor = sheet->createCursor();
  const Reference<css::sheet::XUsedAreaCursor> used_area(cursor, UNO_QUERY_THROW);
  used_area->gotoStartOfUsedArea(false);
  used_area->gotoEndOfUsedArea(true);
  const css::table::CellRangeAddress used = AddressOf(cursor);
  last = std::min(last, used.EndColumn);
  if (first > last) return;

  const Reference<css::table::XCellRange> block =
      sheet->getCellRangeByPosition(first, 0, last, used.EndRow);
  const Looks looks(sheet, block, standard);
  const Reference<css::table::XTableColumns> columns =
      Reference<css::table::XColumnRowRange>(block, UNO_QUERY_THROW)->getColumns();
  const std::size_t count = static_cast<std::size_t>(last - first) + 1;
  std::vector<double> current(count), widths(count, -1);
  for (std::size_t c = 0; c < count; ++c)
    current[c] = WidthOf(columns, static_cast<sal_Int32>(c), standard.digit);

  std::vector<sheets::FitText> texts;
  for (sal_Int32 top = 0; top <= used.EndRow; top += kRowsPerRead) {
    const sal_Int32 bottom = std::min(used.EndRow, top + kRowsPerRead - 1);
    const Sequence<Sequence<Any>> data =
        Reference<css::sheet::XCellRangeData>(
            sheet->getCellRangeByPosition(first, top, last, bottom), UNO_QUERY_THROW)
            ->getDataArray();
    assert(data.getLength() == bottom - top + 1);
    for (std::size_t c = 0; c < count; ++c) {
      texts.clear();
      const auto column = first + static_cast<sal_Int32>(c);
      for (sal_Int32 r = 0; r < data.getLength(); ++r) {
        const Any& value = data[r][static_cast<sal_Int32>(c)];
        // Numbers do not count, as in the engine; the views live as long as `data`.
        if (value.getValueTypeClass() != css::uno::TypeClass_STRING) continue;
        const OUString& text = *static_cast<const OUString*>(value.getValue());
        if (text.isEmpty()) continue;
        const Look& look = looks.At(column, top + r);
        if (look.merged) continue;
        texts.push_back({std::u16string_view(reinterpret_cast<const char16_t*>(text.getStr()),
                                             static_cast<std::size_t>(text.getLength())),
                         look.wrap, look.font});
      }
      if (!texts.empty())
        widths[c] = std::max(widths[c], sheets::FitColumnWidth(texts, current[c]));
    }
  }
  for (std::size_t c = 0; c < count; ++c)
    if (widths[c] >= 0)
      Reference<css::beans::XPropertySet>(columns->getByIndex(static_cast<sal_Int32>(c)),
                                          UNO_QUERY_THROW)
          ->setPropertyValue("Width", Any(ColumnHundredthMm(widths[c], standard.digit)));
}

}  // namespace calc
