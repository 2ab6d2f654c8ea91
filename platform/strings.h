// Texts of the runtime: the 8-bit Windows-1251 string that everything inside the plug-in and at its
// boundary uses, the Unicode string of the automation surface, and exact conversions between them
// and UTF-8.
//
// Lengths of an AnsiString are byte counts, which for Windows-1251 are character counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Character traits that make the Windows-1251 string a type of its own, so that it never mixes
// silently with a UTF-8 std::string.
struct Cp1251Traits : std::char_traits<char> {};

using AnsiString = std::basic_string<char, Cp1251Traits>;
using AnsiStringView = std::basic_string_view<char, Cp1251Traits>;
// Unicode text as the spreadsheet application takes it (UTF-16).
using WideString = std::u16string;

// The value of a hexadecimal digit (either letter case), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8, the one encoder and decoder of the tree.

// What DecodeUtf8 gives for a malformed sequence: no code point has this value.
inline constexpr char32_t kMalformedUtf8 = 0xFFFFFFFF;

// Writes the UTF-8 form of `code` (a code point, no surrogate) at `out`; returns its length, one
// to four bytes.
constexpr std::size_t EncodeUtf8(char32_t code, char* out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// Decodes one code point from UTF-8 at text[i], advancing i. A malformed sequence (a stray or
// missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF) yields
// kMalformedUtf8 and advances by one byte.
constexpr char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t extra = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kMalformedUtf8;
  }
  if (i + extra >= text.size()) {
    ++i;
    return kMalformedUtf8;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kMalformedUtf8;
    }
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return kMalformedUtf8;
  }
  i += extra + 1;
  return code;
}

namespace cp1251 {

// Unicode code points of the bytes 0x80..0xFF. 0x98 has no character in the code page; it maps to
// U+0098 (as the system's own conversion does) so that every byte value round-trips.
inline constexpr std::array<char16_t, 128> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The Unicode code point of a byte of the code page.
constexpr char32_t ToUnicode(unsigned char byte) {
  return byte < 0x80 ? byte : kHighHalf[byte - 0x80];
}

// The highest code point the code page holds (U+2122).
inline constexpr char32_t kHighestMapped = 0x2122;

// The byte of every code point up to kHighestMapped; 0 where the code page has none (U+0000 is
// answered before the table is asked).
struct FromUnicodeTable {
  std::array<unsigned char, kHighestMapped + 1> bytes{};
  constexpr FromUnicodeTable() {
    for (int b = 1; b < 256; ++b)
      bytes[ToUnicode(static_cast<unsigned char>(b))] = static_cast<unsigned char>(b);
  }
};
inline constexpr FromUnicodeTable kFromUnicode;

// The byte of a code point, or -1 when the code page has no such character.
constexpr int FromUnicode(char32_t code) {
  if (code < 0x80) return static_cast<int>(code);
  if (code > kHighestMapped || kFromUnicode.bytes[code] == 0) return -1;
  return kFromUnicode.bytes[code];
}

// The UTF-8 form of every byte of the code page, for converters that go a byte at a time: the
// code page lies in the basic plane, so each form takes one to three bytes.
struct Utf8Forms {
  char bytes[256][3] = {};
  std::uint8_t length[256] = {};
  constexpr Utf8Forms() {
    for (int b = 0; b < 256; ++b) {
      char form[4] = {};
      length[b] =
          static_cast<std::uint8_t>(EncodeUtf8(ToUnicode(static_cast<unsigned char>(b)), form));
      for (int k = 0; k < 3; ++k) bytes[b][k] = form[k];
    }
  }
};
inline constexpr Utf8Forms kUtf8Forms;

// A Windows-1251 text made at compile time from a UTF-8 literal: it lives in constant data, so its
// address stays the same as long as the module is loaded.
template <std::size_t N>
struct Literal {
  char data[N] = {};
  std::size_t size = 0;
  constexpr const char* c_str() const { return data; }
  constexpr AnsiStringView view() const { return {data, size}; }
  operator AnsiString() const { return AnsiString(data, size); }
  constexpr operator AnsiStringView() const { return view(); }
};

template <std::size_t N>
struct Utf8Source {
  char bytes[N] = {};
  consteval Utf8Source(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
  }
};

template <std::size_t N>
consteval Literal<N> Encode(const Utf8Source<N>& source) {
  Literal<N> out;
  const std::string_view text(source.bytes, N - 1);  // without the terminating zero
  std::size_t i = 0;
  while (i < text.size()) {
    const int byte = FromUnicode(DecodeUtf8(text, i));
    if (byte < 0) throw "literal holds a character outside Windows-1251";
    out.data[out.size++] = static_cast<char>(byte);
  }
  return out;
}

template <Utf8Source S>
inline constexpr Literal<sizeof(S.bytes)> kLiteral = Encode(S);

}  // namespace cp1251

// Conversions. A character that has no form in the target is written as "?" and counted in
// *replaced when it is given; malformed UTF-8 or UTF-16 counts the same way, one per bad unit.
AnsiString Utf8ToAnsi(std::string_view utf8, std::size_t* replaced = nullptr);
// The same appended to `out`, whose storage is kept.
void AppendUtf8ToAnsi(std::string_view utf8, AnsiString& out, std::size_t* replaced = nullptr);
// The two paths of AppendUtf8ToAnsi, alike in what they write and count: sixteen bytes at a time
// with the processor's vector instructions (SSE4.2 and POPCNT), which it takes where the
// processor has them, and a character at a time on any processor. For the tests and benchmarks
// that run each over the same texts.
enum class Utf8ToAnsiPath { kVector, kPortable };
// True when this processor can run `path`.
bool CanConvertBy(Utf8ToAnsiPath path);
// AppendUtf8ToAnsi by `path`, which must be one this processor can run.
void AppendUtf8ToAnsiBy(Utf8ToAnsiPath path, std::string_view utf8, AnsiString& out,
                        std::size_t* replaced = nullptr);
std::string AnsiToUtf8(AnsiStringView text);
WideString AnsiToWide(AnsiStringView text);
// The same into `out`, replacing what it held and keeping its storage.
void AnsiToWide(AnsiStringView text, WideString& out);
// The same as UTF-16LE bytes, 2 × text.size() of them, at `out` (which need not be aligned): the
// form files store their UTF-16 texts in.
void AnsiToUtf16Le(AnsiStringView text, unsigned char* out);
AnsiString WideToAnsi(std::u16string_view text, std::size_t* replaced = nullptr);
std::string WideToUtf8(std::u16string_view text, std::size_t* replaced = nullptr);
WideString Utf8ToWide(std::string_view utf8, std::size_t* replaced = nullptr);

// Case conversion of the code page (Latin and Cyrillic letters).
char AnsiUpperChar(char c);
char AnsiLowerChar(char c);
AnsiString AnsiUpperCase(AnsiStringView text);
AnsiString AnsiLowerCase(AnsiStringView text);
// True when the two texts are equal but for letter case.
bool SameText(AnsiStringView a, AnsiStringView b);

}  // namespace platform

// "текст"_cp: the Windows-1251 form of a UTF-8 source literal, made at compile time. A character
// that the code page lacks is a compile error.
template <platform::cp1251::Utf8Source S>
constexpr const auto& operator""_cp() {
  return platform::cp1251::kLiteral<S>;
}

namespace std {
template <>
struct hash<platform::AnsiString> {
  size_t operator()(const platform::AnsiString& s) const noexcept {
    return hash<string_view>{}(string_view(s.data(), s.size()));
  }
};
}  // namespace std
