/*
 * Serves ranges of a Calc sheet through Excel's Range, Font, Interior and Borders interfaces, by
 * UNO calls to the office. MakeRange wraps a range; its Font, Interior and Borders share its
 * property set, so what is set on them acts on the same cells. A getter asks the office afresh,
 * inside Forward. A setter first makes its change in the office, in Calc's units and constants,
 * and then hands the same change, in Excel's terms, to the workbook's Mirror for the parallel
 * copy. That order matters: Mirror stands outside Forward and is reached only when Forward has
 * returned.
 */
#include "calc/range.h"

#include <com/sun/star/awt/FontWeight.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XUnnamedDatabaseRanges.hpp>
#include <com/sun/star/table/BorderLine2.hpp>
#include <com/sun/star/table/BorderLineStyle.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/CellVertJustify2.hpp>
#include <com/sun/star/table/TableBorder2.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/table/XTableRows.hpp>
#include <com/sun/star/util/XMergeable.hpp>

#include <span>
#include <string>
#include <vector>

#include "calc/autofit.h"
#include "calc/call.h"
#include "platform/cells.h"

namespace calc {
namespace {

using css::uno::Any;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;
using platform::EOleException;
using platform::OleVariant;
using platform::WideString;
using rtl::OUString;

// Past this many cells one value for every cell of a range is refused rather than sent as an
// array of that size over the bridge.
constexpr sal_Int64 kMaxFilledCells = 1 << 20;

// The range must lie on this sheet: EntireColumn takes the range's address and looks up the
// columns at those positions in the sheet.
struct RangeRef {
  ComPtr<WorkbookObject> book;
  Reference<css::sheet::XSpreadsheet> sheet;
  Reference<css::table::XCellRange> range;
};

// A part of a range (its font, fill or borders): the range's properties in the office, the copy's
// part, and the workbook that takes the changes.
struct Part {
  ComPtr<WorkbookObject> book;
  Reference<css::beans::XPropertySet> props;
};

// The text properties of the range. The property set is the range's own, not a font that could
// outlive or be moved between cells, so a set changes the whole range at once.
class FontObject final : public platform::ComObject<excel::Font> {
 public:
  FontObject(Part part, ComPtr<excel::Font> copy)
      : book_(std::move(part.book)), props_(part.props), copy_(std::move(copy)) {}
  bool Bold() override {
    return Forward([&] {
      // The office gives the weight as a float on a scale where NORMAL is 100 and BOLD 150.
      // Whatever is above NORMAL counts as bold, so a semi-bold 110 reads true, while SetBold
      // writes only the two named weights.
      float weight = 0;
      props_->getPropertyValue("CharWeight") >>= weight;
      return weight > css::awt::FontWeight::NORMAL;
    });
  }
  void SetBold(bool bold) override {
    Forward([&] {
      props_->setPropertyValue(
          "CharWeight", Any(bold ? css::awt::FontWeight::BOLD : css::awt::FontWeight::NORMAL));
    });
    book_->Mirror(copy_, [&](excel::Font& f) { f.SetBold(bold); });
  }
  std::int32_t Color() override {
    return Forward([&] {
      // The >>= operator leaves its target alone when the Any holds no fitting value, so the
      // starting value here, as in the other getters, is also the answer for a property that comes
      // back void.
      sal_Int32 color = 0;
      props_->getPropertyValue("CharColor") >>= color;
      return color < 0 ? 0 : SurfaceColor(color);  // "automatic" is black
    });
  }
  void SetColor(std::int32_t color) override {
    Forward([&] { props_->setPropertyValue("CharColor", Any(CalcColor(color))); });
    book_->Mirror(copy_, [&](excel::Font& f) { f.SetColor(color); });
  }
  double Size() override {
    return Forward([&] {
      float size = 0;
      props_->getPropertyValue("CharHeight") >>= size;
      return static_cast<double>(size);
    });
  }
  // CharHeight is a float. A size such as 11.5 comes back exactly, but 10.1 comes back from Size
  // as about 10.1000004; the copy is given the double as it came.
  void SetSize(double points) override {
    Forward([&] { props_->setPropertyValue("CharHeight", Any(static_cast<float>(points))); });
    book_->Mirror(copy_, [&](excel::Font& f) { f.SetSize(points); });
  }

 private:
  ComPtr<WorkbookObject> book_;
  Reference<css::beans::XPropertySet> props_;
  ComPtr<excel::Font> copy_;
};

// The fill of the range, built like FontObject: the color is read from the office, and a change
// goes to the office and then to the copy.
class InteriorObject final : public platform::ComObject<excel::Interior> {
 public:
  InteriorObject(Part part, ComPtr<excel::Interior> copy)
      : book_(std::move(part.book)), props_(part.props), copy_(std::move(copy)) {}
  std::int32_t Color() override {
    return Forward([&] {
      sal_Int32 color = 0;
      props_->getPropertyValue("CellBackColor") >>= color;
      return color < 0 ? 0xFFFFFF : SurfaceColor(color);  // no fill shows white
    });
  }
  void SetColor(std::int32_t color) override {
    // Setting a color also switches the background's transparency off, so this always leaves the
    // range with a fill; white set here is a real fill, not the absence of one.
    Forward([&] {
      props_->setPropertyValue("IsCellBackgroundTransparent", Any(false));
      props_->setPropertyValue("CellBackColor", Any(CalcColor(color)));
    });
    book_->Mirror(copy_, [&](excel::Interior& i) { i.SetColor(color); });
  }

 private:
  ComPtr<WorkbookObject> book_;
  Reference<css::beans::XPropertySet> props_;
  ComPtr<excel::Interior> copy_;
};

// Excel's border weights as Calc's line widths in 1/100 mm; Calc's Excel export maps them back.
sal_Int16 LineWidth(std::int32_t weight) {
  // The widths must stay within the bands by which BordersObject::Weight reads them back: 2 is in
  // the band up to 2, 26 in the one up to 40, 62 in the one up to 70, and 88 above that. Change a
  // width here and the bands there together.
  switch (weight) {
    case excel::xlHairline: return 2;
    case excel::xlThin: return 26;  // 0.75 pt
    case excel::xlMedium: return 62;
    case excel::xlThick: return 88;
  }
  throw EOleException(platform::Utf8ToAnsi("Invalid border weight " + std::to_string(weight)));
}

// The borders of the range as one setting. A setter changes the outer edges and the inner lines
// alike; a getter reads the top line alone and lets it stand for all of them.
class BordersObject final : public platform::ComObject<excel::Borders> {
 public:
  BordersObject(Part part, ComPtr<excel::Borders> copy)
      : book_(std::move(part.book)), props_(part.props), copy_(std::move(copy)) {}
  std::int32_t Weight() override {
    return Forward([&] {
      const css::table::BorderLine2 line = Current().TopLine;
      // Bands rather than exact widths, so that a line not drawn by docreg gets the nearest
      // sensible weight: 35 reads as thin, 53 as medium. A range without a line has width 0 and so
      // reads as hairline here; LineStyle is what tells that there is none.
      if (line.LineWidth <= 2) return std::int32_t{excel::xlHairline};
      if (line.LineWidth <= 40) return std::int32_t{excel::xlThin};
      if (line.LineWidth <= 70) return std::int32_t{excel::xlMedium};
      return std::int32_t{excel::xlThick};
    });
  }
  void SetWeight(std::int32_t weight) override {
    Forward([&] {
      // Looked up before Apply, so that an invalid weight raises its error before the borders are
      // read or written.
      const sal_Int16 width = LineWidth(weight);
      Apply([&](css::table::BorderLine2& line) {
        // A weight set on an edge without a line has to make the line appear, so such an edge
        // turns solid; a dashed or dotted line keeps its style. The test needs the old width and
        // therefore comes before the new one is stored.
        if (line.LineWidth == 0 || line.LineStyle == css::table::BorderLineStyle::NONE)
          line.LineStyle = css::table::BorderLineStyle::SOLID;
        line.LineWidth = width;
        line.OuterLineWidth = width;
      });
    });
    book_->Mirror(copy_, [&](excel::Borders& b) { b.SetWeight(weight); });
  }
  std::int32_t LineStyle() override {
    return Forward([&] {
      const css::table::BorderLine2 line = Current().TopLine;
      // Both tests are needed. A default BorderLine2 has width 0 but style 0, which is SOLID and
      // not NONE, so the style alone would report a line where there is none.
      return line.LineWidth == 0 || line.LineStyle == css::table::BorderLineStyle::NONE
                 ? std::int32_t{excel::xlLineStyleNone}
                 : std::int32_t{excel::xlContinuous};
    });
  }
  void SetLineStyle(std::int32_t style) override {
    Forward([&] {
      if (style == excel::xlLineStyleNone) {
        // A default line has no width, and Apply marks every edge as valid, so the office takes
        // the empty lines as a change and clears the edges.
        Apply([](css::table::BorderLine2& line) { line = css::table::BorderLine2(); });
      } else if (style == excel::xlContinuous) {
        Apply([](css::table::BorderLine2& line) {
          line.LineStyle = css::table::BorderLineStyle::SOLID;
          // A line that is there keeps its width: a medium one stays at 62, while an edge without
          // a line gets the thin 26.
          if (line.LineWidth == 0) line.LineWidth = line.OuterLineWidth = LineWidth(excel::xlThin);
        });
      } else {
        throw EOleException(
            platform::Utf8ToAnsi("Unsupported line style " + std::to_string(style)));
      }
    });
    book_->Mirror(copy_, [&](excel::Borders& b) { b.SetLineStyle(style); });
  }

 private:
  css::table::TableBorder2 Current() {
    css::table::TableBorder2 border;
    props_->getPropertyValue("TableBorder2") >>= border;
    return border;
  }
  // Every edge, those between the cells included.
  template <typename F>
  void Apply(F&& change) {
    // Starts from the present borders, so that `change` sees each line as it is and whatever else
    // the structure holds goes back as it was read.
    css::table::TableBorder2 border = Current();
    for (css::table::BorderLine2* line :
         {&border.TopLine, &border.BottomLine, &border.LeftLine, &border.RightLine,
          &border.HorizontalLine, &border.VerticalLine})
      change(*line);
    // The office ignores a line whose flag is false when the structure is set. A flag may have
    // been read as false, as when the cells differ along that edge, so all six are raised before
    // writing.
    border.IsTopLineValid = border.IsBottomLineValid = border.IsLeftLineValid =
        border.IsRightLineValid = border.IsHorizontalLineValid = border.IsVerticalLineValid = true;
    props_->setPropertyValue("TableBorder2", Any(border));
  }

  ComPtr<WorkbookObject> book_;
  Reference<css::beans::XPropertySet> props_;
  ComPtr<excel::Borders> copy_;
};

// Makes the Any that setDataArray takes for one cell: void for an empty cell, a double or a
// string. Booleans become numbers, so True is stored as 1. An array is no value of a cell; one
// nested in another array ends here as a type mismatch too.
Any CellValue(const OleVariant& v) {
  switch (v.type()) {
    case OleVariant::Type::kEmpty:
    case OleVariant::Type::kNull: return Any();
    case OleVariant::Type::kBool: return Any(v.AsBool() ? 1.0 : 0.0);
    case OleVariant::Type::kInteger:
    case OleVariant::Type::kDouble: return Any(v.AsDouble());
    case OleVariant::Type::kString: return Any(Ou(v.AsString()));
    case OleVariant::Type::kArray: break;
  }
  throw EOleException("Type mismatch"_cp);
}

// Tells the host of the texts among `values` (from the first cell of `a` on) that are longer than
// a cell of the saved workbook holds: the office keeps them whole in its sheet, but writes their
// first 32,767 characters into an .xls or .xlsx file, as docreg's own engine keeps them.
void TellLongTexts(const css::table::CellRangeAddress& a, std::span<const OleVariant> values) {
  // The office counts rows and columns from 0, the notice from 1: with `a` starting at row 4 and
  // column 1, the text at index 2 is told as row 5, column 4. A text of exactly the limit fits and
  // is not told.
  for (std::size_t c = 0; c < values.size(); ++c)
    if (values[c].type() == OleVariant::Type::kString &&
        values[c].AsString().size() > platform::kMaxCellText)
      platform::TellCellTextCut(a.StartRow + 1, a.StartColumn + 1 + static_cast<std::int32_t>(c),
                                values[c].AsString().size(), platform::kMaxCellText);
}

// The range itself. Positions given to ref_.range count from the range's own first cell, those
// given to ref_.sheet from the sheet's; Address() gives the latter. The methods below use both, so
// check which one a position belongs to.
class RangeObject final : public platform::ComObject<excel::Range> {
 public:
  RangeObject(RangeRef ref, ComPtr<excel::Range> copy)
      : ref_(std::move(ref)), copy_(std::move(copy)) {}

  OleVariant Value2() override {
    return Forward([&] {
      const Reference<css::sheet::XCellRangeData> first(
          ref_.range->getCellRangeByPosition(0, 0, 0, 0), UNO_QUERY_THROW);
      // Only the first cell is read, however large the range is. A number is tried before a text,
      // and a value that is neither gives an empty OleVariant.
      const Any value = first->getDataArray()[0][0];
      double number = 0;
      OUString text;
      if (value >>= number) return OleVariant(number);
      if (value >>= text) return OleVariant(Wide(text));
      return OleVariant();
    });
  }

  void SetValue2(const OleVariant& value) override {
    Forward([&] {
      // The address gives inclusive ends, hence the + 1 in both counts: rows 2 to 4 are three
      // rows.
      const css::table::CellRangeAddress a = Address();
      const sal_Int32 rows = a.EndRow - a.StartRow + 1;
      const sal_Int32 columns = a.EndColumn - a.StartColumn + 1;
      // Multiplied in 64 bits, since a whole sheet of 1,048,576 rows by 16,384 columns is about 17
      // billion cells and would overflow 32. The limit itself is allowed: 1,024 by 1,024 passes,
      // 1,025 by 1,024 is refused. Arrays and merged ranges are held to it as well.
      if (static_cast<sal_Int64>(rows) * columns > kMaxFilledCells)
        throw EOleException("The range is too large to fill with one value"_cp);
      const bool is_array = value.type() == OleVariant::Type::kArray;
      // Null for a single value; it may be followed only where is_array holds.
      const std::vector<OleVariant>* items = is_array ? &value.AsArray().items : nullptr;
      const Any single = is_array ? Any() : CellValue(value);
      // A merged range is one cell: the value goes to its first, as in a cell of its own.
      if (!is_array &&
          Reference<css::util::XMergeable>(ref_.range, UNO_QUERY_THROW)->getIsMerged()) {
        // setDataArray wants data of exactly the size of its range, so the one value is wrapped as
        // one row of one column and given to a range of just the first cell.
        const Sequence<Any> first(&single, 1);
        Reference<css::sheet::XCellRangeData>(ref_.range->getCellRangeByPosition(0, 0, 0, 0),
                                              UNO_QUERY_THROW)
            ->setDataArray(Sequence<Sequence<Any>>(&first, 1));
        TellLongTexts(a, std::span(&value, 1));
        return;
      }
      // One row is built and used for every row of the range. With three columns and the array {5,
      // "x"}, it is 5, "x" and a void, and the third column gets =NA() below. All items that are
      // used pass through CellValue before anything is sent, so a bad one leaves the sheet as it
      // was.
      Sequence<Any> row(columns);
      for (sal_Int32 c = 0; c < columns; ++c)
        row.getArray()[c] = !is_array ? single
                            : static_cast<std::size_t>(c) < items->size()
                                ? CellValue((*items)[static_cast<std::size_t>(c)])
                                : Any();
      Sequence<Sequence<Any>> data(rows);
      // Assigning a Sequence shares its reference-counted data, so the rows cost little here,
      // whatever they hold.
      for (sal_Int32 r = 0; r < rows; ++r) data.getArray()[r] = row;
      // The whole block goes over the bridge in one call instead of one for each cell. The =NA()
      // formulas have to come after it, since it would overwrite them with voids.
      Reference<css::sheet::XCellRangeData>(ref_.range, UNO_QUERY_THROW)->setDataArray(data);
      TellLongTexts(a, is_array ? std::span(*items) : std::span(&value, 1));
      // Cells beyond the array's end hold the error #N/A, as the surface says.
      if (is_array)
        for (sal_Int32 r = 0; r < rows; ++r)
          for (sal_Int32 c = static_cast<sal_Int32>(items->size()); c < columns; ++c)
            ref_.range->getCellByPosition(c, r)->setFormula("=NA()");
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetValue2(value); });
  }

  WideString NumberFormat() override {
    return Forward([&] {
      // The office keeps a number format as a key into the document's own table; the workbook
      // turns the key into the format's text, and SetNumberFormat goes the other way. The copy is
      // given the text, as a key means nothing outside that document.
      sal_Int32 key = 0;
      Props()->getPropertyValue("NumberFormat") >>= key;
      return ref_.book->FormatText(key);
    });
  }
  void SetNumberFormat(const WideString& format) override {
    Forward([&] { Props()->setPropertyValue("NumberFormat", Any(ref_.book->FormatKey(format))); });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetNumberFormat(format); });
  }

  double ColumnWidth() override {
    return Forward([&] {
      sal_Int32 width = 0;
      // The first column speaks for the range, while SetColumnWidth sets the width on the whole
      // collection of columns. The conversion to characters depends on the digit width of the
      // workbook's standard font metrics.
      Reference<css::beans::XPropertySet>(Columns()->getByIndex(0), UNO_QUERY_THROW)
          ->getPropertyValue("Width") >>= width;
      return ColumnCharacters(width, ref_.book->Standard().digit);
    });
  }
  void SetColumnWidth(double width) override {
    Forward([&] {
      // Both ends are allowed: 0 and 255 pass. The check is made before any call to the office,
      // and its error keeps the width from being set.
      if (width < 0 || width > 255)
        throw EOleException("Unable to set the ColumnWidth property of the Range class"_cp);
      Reference<css::beans::XPropertySet>(Columns(), UNO_QUERY_THROW)
          ->setPropertyValue("Width", Any(ColumnHundredthMm(width, ref_.book->Standard().digit)));
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetColumnWidth(width); });
  }
  double RowHeight() override {
    return Forward([&] {
      sal_Int32 height = 0;
      Reference<css::beans::XPropertySet>(Rows()->getByIndex(0), UNO_QUERY_THROW)
          ->getPropertyValue("Height") >>= height;
      // The office holds the height as a whole number of 1/100 mm, about 35.28 to a point, so a
      // height may read back slightly off: 529 gives about 14.995 points, not 15.
      return height / kHundredthMmPerPoint;
    });
  }
  void SetRowHeight(double points) override {
    Forward([&] {
      if (points < 0 || points > 409)
        throw EOleException("Unable to set the RowHeight property of the Range class"_cp);
      Reference<css::beans::XPropertySet>(Rows(), UNO_QUERY_THROW)
          ->setPropertyValue("Height", Any(HundredthMm(points, kHundredthMmPerPoint)));
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetRowHeight(points); });
  }

  std::int32_t HorizontalAlignment() override {
    return Forward([&] {
      // HoriJustify is a UNO enum and must be extracted as that type; VertJustify below is a plain
      // number from a group of constants, hence its sal_Int32.
      css::table::CellHoriJustify j = css::table::CellHoriJustify_STANDARD;
      Props()->getPropertyValue("HoriJustify") >>= j;
      switch (j) {
        case css::table::CellHoriJustify_LEFT: return std::int32_t{excel::xlLeft};
        case css::table::CellHoriJustify_CENTER: return std::int32_t{excel::xlCenter};
        case css::table::CellHoriJustify_RIGHT: return std::int32_t{excel::xlRight};
        // Justifications without a counterpart here, such as block or repeat, read as general. The
        // setter is stricter and raises an error for an alignment it does not know.
        default: return std::int32_t{excel::xlGeneral};
      }
    });
  }
  void SetHorizontalAlignment(std::int32_t alignment) override {
    Forward([&] {
      // Left without a value on purpose: each case sets it and the default raises, so it is never
      // used unset.
      css::table::CellHoriJustify j;
      switch (alignment) {
        case excel::xlGeneral: j = css::table::CellHoriJustify_STANDARD; break;
        case excel::xlLeft: j = css::table::CellHoriJustify_LEFT; break;
        case excel::xlCenter: j = css::table::CellHoriJustify_CENTER; break;
        case excel::xlRight: j = css::table::CellHoriJustify_RIGHT; break;
        default:
          throw EOleException(
              platform::Utf8ToAnsi("Invalid horizontal alignment " + std::to_string(alignment)));
      }
      Props()->setPropertyValue("HoriJustify", Any(j));
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetHorizontalAlignment(alignment); });
  }
  std::int32_t VerticalAlignment() override {
    return Forward([&] {
      sal_Int32 j = 0;
      Props()->getPropertyValue("VertJustify") >>= j;
      switch (j) {
        case css::table::CellVertJustify2::TOP: return std::int32_t{excel::xlTop};
        case css::table::CellVertJustify2::CENTER: return std::int32_t{excel::xlCenter};
        // Calc's standard alignment lands here too, so a cell whose alignment was never set reads
        // as bottom.
        default: return std::int32_t{excel::xlBottom};
      }
    });
  }
  void SetVerticalAlignment(std::int32_t alignment) override {
    Forward([&] {
      sal_Int32 j;
      switch (alignment) {
        case excel::xlTop: j = css::table::CellVertJustify2::TOP; break;
        case excel::xlCenter: j = css::table::CellVertJustify2::CENTER; break;
        case excel::xlBottom: j = css::table::CellVertJustify2::BOTTOM; break;
        default:
          throw EOleException(
              platform::Utf8ToAnsi("Invalid vertical alignment " + std::to_string(alignment)));
      }
      Props()->setPropertyValue("VertJustify", Any(j));
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetVerticalAlignment(alignment); });
  }

  bool WrapText() override {
    return Forward([&] {
      bool wrap = false;
      Props()->getPropertyValue("IsTextWrapped") >>= wrap;
      return wrap;
    });
  }
  void SetWrapText(bool wrap) override {
    Forward([&] { Props()->setPropertyValue("IsTextWrapped", Any(wrap)); });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.SetWrapText(wrap); });
  }

  ComPtr<excel::Range> EntireColumn() override {
    return Forward([&] {
      const css::table::CellRangeAddress a = Address();
      // The sheet is asked for its number of rows rather than a fixed limit being used; positions
      // count from 0, so 1,048,576 rows end at 1,048,575.
      const sal_Int32 last_row = Reference<css::table::XColumnRowRange>(ref_.sheet, UNO_QUERY_THROW)
                                     ->getRows()
                                     ->getCount() -
                                 1;
      // For B3:C5 this gives columns 1 to 2 from row 0 to the last. The new range has its own
      // property set, and its copy is the whole column of this one's copy.
      return ComPtr<excel::Range>(platform::MakeComObject<RangeObject>(
          RangeRef{ref_.book, ref_.sheet,
                   ref_.sheet->getCellRangeByPosition(a.StartColumn, 0, a.EndColumn, last_row)},
          CopyOf<excel::Range>([](excel::Range& r) { return r.EntireColumn(); })));
    });
  }

  void Merge(bool across) override {
    Forward([&] {
      // Across merges each row by itself: B2:D4 becomes three merged cells of three columns each,
      // where a plain merge makes one of all nine.
      if (!across) {
        Reference<css::util::XMergeable>(ref_.range, UNO_QUERY_THROW)->merge(true);
        return;
      }
      const css::table::CellRangeAddress a = Address();
      for (sal_Int32 r = 0; r <= a.EndRow - a.StartRow; ++r)
        Reference<css::util::XMergeable>(
            ref_.range->getCellRangeByPosition(0, r, a.EndColumn - a.StartColumn, r),
            UNO_QUERY_THROW)
            ->merge(true);
    });
    ref_.book->Mirror(copy_, [&](excel::Range& r) { r.Merge(across); });
  }

  // The range's whole columns, as the engine fits them (calc/autofit.h).
  OleVariant AutoFit() override {
    Forward([&] {
      const css::table::CellRangeAddress a = Address();
      // Only the columns of the address count; the rows of the range do not limit the fitting.
      FitColumns(ref_.sheet, a.StartColumn, a.EndColumn, ref_.book->Standard());
    });
    ref_.book->Mirror(copy_, [](excel::Range& r) { r.AutoFit(); });
    return OleVariant(true);
  }

  ComPtr<excel::Font> Font() override {
    return Forward([&] {
      return ComPtr<excel::Font>(platform::MakeComObject<FontObject>(
          Part{ref_.book, Props()}, CopyOf<excel::Font>([](excel::Range& r) { return r.Font(); })));
    });
  }
  ComPtr<excel::Interior> Interior() override {
    return Forward([&] {
      return ComPtr<excel::Interior>(platform::MakeComObject<InteriorObject>(
          Part{ref_.book, Props()},
          CopyOf<excel::Interior>([](excel::Range& r) { return r.Interior(); })));
    });
  }
  ComPtr<excel::Borders> Borders() override {
    return Forward([&] {
      return ComPtr<excel::Borders>(platform::MakeComObject<BordersObject>(
          Part{ref_.book, Props()},
          CopyOf<excel::Borders>([](excel::Range& r) { return r.Borders(); })));
    });
  }

  // The sheet's one filter is Calc's unnamed database range of the sheet, which its Excel export
  // writes as the sheet's filter.
  OleVariant AutoFilter() override {
    Forward([&] {
      const css::table::CellRangeAddress a = Address();
      const Reference<css::beans::XPropertySet> doc(ref_.book->model(), UNO_QUERY_THROW);
      const Reference<css::sheet::XUnnamedDatabaseRanges> ranges(
          doc->getPropertyValue("UnnamedDatabaseRanges"), UNO_QUERY_THROW);
      // The call is a toggle. A filter that is on is switched off, whatever range this is, and its
      // database range stays; the next call finds that range with the filter off and goes on to
      // set a new one.
      if (ranges->hasByTable(a.Sheet)) {
        const Reference<css::beans::XPropertySet> existing(ranges->getByTable(a.Sheet),
                                                           UNO_QUERY_THROW);
        bool on = false;
        existing->getPropertyValue("AutoFilter") >>= on;
        if (on) {
          existing->setPropertyValue("AutoFilter", Any(false));
          // Leaves only the lambda: the copy is still told below. It gets the same toggling call,
          // not the resulting state.
          return;
        }
      }
      // Replaces any unnamed range the sheet had with this one, which is why the properties are
      // fetched anew on the next line rather than taken from `existing`.
      ranges->setByTable(a);
      Reference<css::beans::XPropertySet>(ranges->getByTable(a.Sheet), UNO_QUERY_THROW)
          ->setPropertyValue("AutoFilter", Any(true));
    });
    ref_.book->Mirror(copy_, [](excel::Range& r) { r.AutoFilter(); });
    return OleVariant(true);
  }

 private:
  Reference<css::beans::XPropertySet> Props() {
    // Queried on first use and then kept, which saves a call over the bridge each time. It stays
    // right because ref_.range does not change during the object's life.
    if (!props_.is()) props_.set(ref_.range, UNO_QUERY_THROW);
    return props_;
  }
  css::table::CellRangeAddress Address() {
    return Reference<css::sheet::XCellRangeAddressable>(ref_.range, UNO_QUERY_THROW)
        ->getRangeAddress();
  }
  Reference<css::table::XTableColumns> Columns() {
    return Reference<css::table::XColumnRowRange>(ref_.range, UNO_QUERY_THROW)->getColumns();
  }
  Reference<css::table::XTableRows> Rows() {
    return Reference<css::table::XColumnRowRange>(ref_.range, UNO_QUERY_THROW)->getRows();
  }
  // The copy's part that `make` gives; null without a copy.
  template <typename T, typename F>
  ComPtr<T> CopyOf(F&& make) {
    return WorkbookObject::CopyOf<T>(copy_, std::forward<F>(make));
  }

  RangeRef ref_;
  ComPtr<excel::Range> copy_;
  Reference<css::beans::XPropertySet> props_;
};

}  // namespace

// The range must belong to `sheet`, as RangeRef needs. `copy` may be null, and then the parts made
// from this range have no copy either.
ComPtr<excel::Range> MakeRange(ComPtr<WorkbookObject> book,
                               const Reference<css::sheet::XSpreadsheet>& sheet,
                               const Reference<css::table::XCellRange>& range,
                               ComPtr<excel::Range> copy) {
  return platform::MakeComObject<RangeObject>(RangeRef{std::move(book), sheet, range},
                                              std::move(copy));
}

}  // namespace calc
