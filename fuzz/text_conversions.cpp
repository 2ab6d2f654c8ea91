// The conversions between Windows-1251, UTF-8 and UTF-16, on any bytes read as each of them.
//
// Properties:
// - every Windows-1251 text goes to UTF-8 and to UTF-16 and back unchanged, with nothing
//   replaced (the code page's every byte has a character);
// - a UTF-8 or UTF-16 text converted with nothing replaced comes back unchanged from the other
//   Unicode form, and from Windows-1251 when it was converted to that;
// - UTF-8 reaches Windows-1251 alike directly and by way of UTF-16, and directly alike by the
//   vector path (where the processor has it) and the portable one;
// - case conversion keeps the length, is idempotent and is no difference to SameText.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "platform/strings.h"

namespace {

using platform::AnsiString;

using fuzzing::Check;

void CheckAnsi(platform::AnsiStringView text) {
  std::size_t replaced = 0;
  Check(platform::Utf8ToAnsi(platform::AnsiToUtf8(text), &replaced) == text && replaced == 0);
  Check(platform::WideToAnsi(platform::AnsiToWide(text), &replaced) == text && replaced == 0);
  const AnsiString upper = platform::AnsiUpperCase(text);
  const AnsiString lower = platform::AnsiLowerCase(text);
  Check(upper.size() == text.size() && lower.size() == text.size());
  Check(platform::AnsiUpperCase(upper) == upper && platform::AnsiLowerCase(lower) == lower);
  Check(platform::SameText(text, upper) && platform::SameText(text, lower));
}

void CheckUtf8(std::string_view utf8) {
  std::size_t to_wide = 0;
  const std::u16string wide = platform::Utf8ToWide(utf8, &to_wide);
  std::size_t back = 0;
  const std::string again = platform::WideToUtf8(wide, &back);
  if (to_wide == 0) Check(again == utf8 && back == 0);

  std::size_t to_ansi = 0;
  const AnsiString ansi = platform::Utf8ToAnsi(utf8, &to_ansi);
  if (to_ansi == 0) Check(platform::AnsiToUtf8(ansi) == utf8);
  std::size_t by_wide = 0;
  Check(platform::WideToAnsi(wide, &by_wide) == ansi);
  Check(to_ansi == to_wide + by_wide);
  for (const auto path : {platform::Utf8ToAnsiPath::kVector, platform::Utf8ToAnsiPath::kPortable}) {
    if (!platform::CanConvertBy(path)) continue;
    AnsiString by_path;
    std::size_t replaced = 0;
    platform::AppendUtf8ToAnsiBy(path, utf8, by_path, &replaced);
    Check(by_path == ansi && replaced == to_ansi);
  }
}

void CheckWide(std::u16string_view wide) {
  std::size_t to_utf8 = 0;
  const std::string utf8 = platform::WideToUtf8(wide, &to_utf8);
  std::size_t back = 0;
  const std::u16string again = platform::Utf8ToWide(utf8, &back);
  if (to_utf8 == 0) Check(again == wide && back == 0);
  std::size_t to_ansi = 0;
  const AnsiString ansi = platform::WideToAnsi(wide, &to_ansi);
  if (to_ansi == 0) Check(platform::AnsiToWide(ansi) == wide);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const char*>(data);
  CheckAnsi(platform::AnsiStringView(bytes, size));
  CheckUtf8(std::string_view(bytes, size));
  std::u16string wide(size / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  CheckWide(wide);
  return 0;
}
