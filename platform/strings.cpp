#include "platform/strings.h"

namespace platform {
namespace {

// Byte of every code point up to the highest one the code page holds (U+2122); 0 means none,
// except for U+0000 itself.
constexpr char32_t kHighestMapped = 0x2122;

struct ReverseTable {
  std::array<unsigned char, kHighestMapped + 1> bytes{};
  constexpr ReverseTable() {
    for (int b = 1; b < 256; ++b)
      bytes[cp1251::ToUnicode(static_cast<unsigned char>(b))] = static_cast<unsigned char>(b);
  }
};
constexpr ReverseTable kReverse;

// The byte of a code point; '?' (and a count) when the code page lacks it.
char ByteOf(char32_t code, std::size_t* replaced) {
  if (code == 0) return '\0';
  if (code <= kHighestMapped && kReverse.bytes[code] != 0)
    return static_cast<char>(kReverse.bytes[code]);
  if (replaced) ++*replaced;
  return '?';
}

void Count(std::size_t* replaced) {
  if (replaced) ++*replaced;
}

// What the decoders give for a malformed unit: no code point has this value.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// Decodes one code point from UTF-8 at text[i], advancing i; a malformed sequence yields
// kMalformed and advances by one byte.
char32_t NextUtf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t extra;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kMalformed;
  }
  if (i + extra >= text.size()) {
    ++i;
    return kMalformed;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kMalformed;
    }
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return kMalformed;
  }
  i += extra + 1;
  return code;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes one code point from UTF-16 at text[i], advancing i; a lone surrogate yields kMalformed.
char32_t NextUtf16(std::u16string_view text, std::size_t& i) {
  const char16_t unit = text[i++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    const char16_t low = text[i++];
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
  }
  return kMalformed;
}

struct CaseTables {
  std::array<char, 256> upper{};
  std::array<char, 256> lower{};
  constexpr CaseTables() {
    for (int b = 0; b < 256; ++b) {
      upper[b] = static_cast<char>(b);
      lower[b] = static_cast<char>(b);
    }
    for (int b = 0; b < 256; ++b) {
      const char32_t u = cp1251::ToUnicode(static_cast<unsigned char>(b));
      char32_t up = u;
      if (u >= U'a' && u <= U'z')
        up = u - 0x20;
      else if (u >= 0x0430 && u <= 0x044F)
        up = u - 0x20;
      else if (u >= 0x0450 && u <= 0x045F)
        up = u - 0x50;
      else if (u == 0x0491)
        up = 0x0490;
      if (up == u) continue;
      const int ub = cp1251::FromUnicode(up);
      if (ub < 0) continue;
      upper[b] = static_cast<char>(ub);
      lower[ub] = static_cast<char>(b);
    }
  }
};
constexpr CaseTables kCase;

}  // namespace

AnsiString Utf8ToAnsi(std::string_view utf8, std::size_t* replaced) {
  // Written in place: every character takes at least one byte of UTF-8 and one of the code page.
  AnsiString out(utf8.size(), '\0');
  char* to = out.data();
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      *to++ = static_cast<char>(lead);
      ++i;
      continue;
    }
    // Two bytes, the form of every Cyrillic letter, decoded here; the rest by NextUtf8.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < utf8.size() &&
        (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      *to++ = ByteOf((static_cast<char32_t>(lead & 0x1F) << 6) |
                         (static_cast<unsigned char>(utf8[i + 1]) & 0x3F),
                     replaced);
      i += 2;
      continue;
    }
    const char32_t code = NextUtf8(utf8, i);
    if (code == kMalformed) {
      *to++ = '?';
      Count(replaced);
    } else {
      *to++ = ByteOf(code, replaced);
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

std::string AnsiToUtf8(AnsiStringView text) {
  // The exact length first, then the bytes in place; the code page's characters are all in the
  // basic plane, so each takes one to three bytes.
  std::size_t length = 0;
  for (const char c : text) {
    const char32_t code = cp1251::ToUnicode(static_cast<unsigned char>(c));
    length += code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
  }
  std::string out(length, '\0');
  char* to = out.data();
  for (const char c : text) {
    const char32_t code = cp1251::ToUnicode(static_cast<unsigned char>(c));
    if (code < 0x80) {
      *to++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *to++ = static_cast<char>(0xC0 | (code >> 6));
      *to++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *to++ = static_cast<char>(0xE0 | (code >> 12));
      *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

WideString AnsiToWide(AnsiStringView text) {
  WideString out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    out[i] = static_cast<char16_t>(cp1251::ToUnicode(static_cast<unsigned char>(text[i])));
  return out;
}

AnsiString WideToAnsi(std::u16string_view text, std::size_t* replaced) {
  AnsiString out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t code = NextUtf16(text, i);
    if (code == kMalformed) {
      out += '?';
      Count(replaced);
    } else {
      out += ByteOf(code, replaced);
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text, std::size_t* replaced) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t code = NextUtf16(text, i);
    if (code == kMalformed) {
      out += '?';
      Count(replaced);
    } else {
      AppendUtf8(out, code);
    }
  }
  return out;
}

WideString Utf8ToWide(std::string_view utf8, std::size_t* replaced) {
  WideString out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t code = NextUtf8(utf8, i);
    if (code == kMalformed) {
      out += u'?';
      Count(replaced);
    } else if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

char AnsiUpperChar(char c) { return kCase.upper[static_cast<unsigned char>(c)]; }
char AnsiLowerChar(char c) { return kCase.lower[static_cast<unsigned char>(c)]; }

AnsiString AnsiUpperCase(AnsiStringView text) {
  AnsiString out(text);
  for (char& c : out) c = AnsiUpperChar(c);
  return out;
}

AnsiString AnsiLowerCase(AnsiStringView text) {
  AnsiString out(text);
  for (char& c : out) c = AnsiLowerChar(c);
  return out;
}

bool SameText(AnsiStringView a, AnsiStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  return true;
}

}  // namespace platform
