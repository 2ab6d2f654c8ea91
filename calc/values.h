// Values as the surface holds them and as the office does: texts (UTF-16 in both, in other
// types), colours (red in the low byte for the surface, in the high byte for Calc), lengths
// (characters and points for the surface, 1/100 mm for Calc), and the named values of the
// office's calls.
#pragma once

#include <com/sun/star/beans/PropertyValue.hpp>
#include <rtl/ustring.hxx>

#include <cstdint>
#include <string>

#include "platform/strings.h"

namespace calc {

namespace css = com::sun::star;

// A workbook's standard font, as far as the columns' widths go.
struct StandardFont {
  double points = 0;
  double digit = 0;  // the width of its digit "0", in 1/100 mm
};

// The surface counts a column's width in digits of the workbook's standard font, without the
// cell's margins (5 pixels, where a digit takes 7, as the formats store a width); Calc counts it
// in 1/100 mm, margins included, and writes it into a file in digits of the standard font as it
// measures them. `digit` is that digit's width in 1/100 mm (WorkbookObject::Standard). Below one
// character a width is 12 pixels a character and has no margins. Calc keeps a width in twips, so
// a width read back is rounded to hundredths of a character: what was set, not a few thousandths
// off it.
sal_Int32 ColumnHundredthMm(double characters, double digit);
double ColumnCharacters(sal_Int32 width, double digit);

// The surface measures a row's height and a page's margins in points.
constexpr double kHundredthMmPerPoint = 2540.0 / 72.0;

rtl::OUString Ou(const platform::WideString& s);
platform::WideString Wide(const rtl::OUString& s);
rtl::OUString FromUtf8(const std::string& s);
std::string Utf8(const rtl::OUString& s);

// The surface's colour as Calc's, and back.
sal_Int32 CalcColor(std::int32_t color);
std::int32_t SurfaceColor(sal_Int32 color);

// `value` in units of which one is `per_unit` hundredths of a millimetre, as Calc's length.
sal_Int32 HundredthMm(double value, double per_unit);

css::beans::PropertyValue Property(const char* name, const css::uno::Any& value);

}  // namespace calc
