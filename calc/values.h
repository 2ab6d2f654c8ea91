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

// The surface measures a column in characters of the standard font's digit, Calc in 1/100 mm.
// One character is 2.24 mm: the width of "0" in Calc's default font (Liberation Sans 10), as
// Calc's own Excel export converts its widths back into characters.
constexpr double kHundredthMmPerCharacter = 224.0;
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
