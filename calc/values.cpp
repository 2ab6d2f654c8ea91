/*
 * Converts texts, colours and lengths between the surface's form and the office's, keeping no
 * state; the two column-width functions undo each other up to rounding.
 */
#include "calc/values.h"

#include <cmath>

namespace calc {

// The length is passed along, so no terminator is needed; the cast relies on both types having
// 16-bit units.
rtl::OUString Ou(const platform::WideString& s) {
  return rtl::OUString(reinterpret_cast<const sal_Unicode*>(s.data()),
                       static_cast<sal_Int32>(s.size()));
}

platform::WideString Wide(const rtl::OUString& s) {
  return platform::WideString(reinterpret_cast<const char16_t*>(s.getStr()),
                              static_cast<std::size_t>(s.getLength()));
}

rtl::OUString FromUtf8(const std::string& s) {
  return rtl::OUString(s.data(), static_cast<sal_Int32>(s.size()), RTL_TEXTENCODING_UTF8);
}

std::string Utf8(const rtl::OUString& s) {
  return rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8).getStr();
}

sal_Int32 CalcColor(std::int32_t c) {
  // Swaps the outer bytes of the low three and drops the fourth: 0x123456 becomes 0x563412. Doing
  // it twice restores the colour, so SurfaceColor reuses it.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

std::int32_t SurfaceColor(sal_Int32 c) { return CalcColor(c); }

sal_Int32 HundredthMm(double value, double per_unit) {
  return static_cast<sal_Int32>(std::lround(value * per_unit));
}

namespace {
// Doubles, because 5 / 7 in integers would be 0.
constexpr double kDigitPixels = 7, kMarginPixels = 5, kNarrowPixels = 12;
}  // namespace

sal_Int32 ColumnHundredthMm(double characters, double digit) {
  // With a digit of 200, 10 characters give (10 + 5/7) * 200 = 2143 and 0.5 gives 171. Both
  // branches meet at 12/7 digits for one character.
  const double digits = characters < 1 ? characters * kNarrowPixels / kDigitPixels
                                       : characters + kMarginPixels / kDigitPixels;
  return static_cast<sal_Int32>(std::lround(digits * digit));
}

double ColumnCharacters(sal_Int32 width, double digit) {
  const double digits = width / digit;
  // The inverse: 2143 / 200 less 5/7 is 10.0007, rounded to 10.
  const double characters = digits < kNarrowPixels / kDigitPixels
                                ? digits * kDigitPixels / kNarrowPixels
                                : digits - kMarginPixels / kDigitPixels;
  return std::round(characters * 100) / 100;
}

css::beans::PropertyValue Property(const char* name, const css::uno::Any& value) {
  css::beans::PropertyValue p;
  p.Name = rtl::OUString::createFromAscii(name);
  p.Value = value;
  return p;
}

}  // namespace calc
