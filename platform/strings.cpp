#include "platform/strings.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define DOCRTL_LETTER_BLOCKS 1
#endif

namespace platform {
namespace {

// The byte of a code point; '?' (and a count) when the code page lacks it.
char ByteOf(char32_t code, std::size_t* replaced) {
  if (code == 0) return '\0';
  if (code <= cp1251::kHighestMapped && cp1251::kFromUnicode.bytes[code] != 0)
    return static_cast<char>(cp1251::kFromUnicode.bytes[code]);
  if (replaced) ++*replaced;
  return '?';
}

void Count(std::size_t* replaced) {
  if (replaced) ++*replaced;
}

// The UTF-16 unit of every byte (all of the code page lies in the Basic Multilingual Plane), a
// table of this library's own: every cell's text is widened for the sheet.
constexpr std::array<char16_t, 256> kWide = [] {
  std::array<char16_t, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b)
    table[b] = static_cast<char16_t>(cp1251::ToUnicode(static_cast<unsigned char>(b)));
  return table;
}();

// What the decoders give for a malformed unit: no code point has this value.
constexpr char32_t kMalformed = kMalformedUtf8;

void AppendUtf8(std::string& out, char32_t code) {
  char form[4];
  out.append(form, EncodeUtf8(code, form));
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
      if ((u >= U'a' && u <= U'z') || (u >= 0x0430 && u <= 0x044F))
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

// Converts the one character of UTF-8 at `from` (before `end`) to its byte at `to`, advancing
// both; "?" (and a count) where the code page lacks it or the form is malformed. The portable
// path converts every character so, the vector path what its blocks do not take.
inline void ConvertCharacter(const char*& from, const char* end, char*& to, std::size_t* replaced) {
  const auto byte_at = [from](int k) { return static_cast<unsigned char>(from[k]); };
  const unsigned char lead = byte_at(0);
  if (lead < 0x80) {
    *to++ = static_cast<char>(lead);
    ++from;
    return;
  }
  // Two bytes, the form of every Cyrillic letter; their code points (0x80 to 0x7FF) all lie
  // within the table.
  if (lead >= 0xC2 && lead <= 0xDF && end - from >= 2 && (byte_at(1) & 0xC0) == 0x80) {
    const unsigned char byte =
        cp1251::kFromUnicode
            .bytes[static_cast<std::size_t>(lead & 0x1F) << 6 | (byte_at(1) & 0x3F)];
    if (byte != 0) {
      *to++ = static_cast<char>(byte);
    } else {
      *to++ = '?';
      Count(replaced);
    }
    from += 2;
    return;
  }
  // Three bytes, the form of the registry's punctuation („ “ № –). Overlong forms and
  // surrogates go on to DecodeUtf8.
  if ((lead & 0xF0) == 0xE0 && end - from >= 3 && (byte_at(1) & 0xC0) == 0x80 &&
      (byte_at(2) & 0xC0) == 0x80) {
    const char32_t code = (static_cast<char32_t>(lead) & 0x0F) << 12 |
                          (static_cast<char32_t>(byte_at(1)) & 0x3F) << 6 |
                          (static_cast<char32_t>(byte_at(2)) & 0x3F);
    if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) {
      *to++ = ByteOf(code, replaced);
      from += 3;
      return;
    }
  }
  std::size_t i = 0;
  const char32_t code = DecodeUtf8(std::string_view(from, static_cast<std::size_t>(end - from)), i);
  from += i;
  if (code == kMalformed) {
    *to++ = '?';
    Count(replaced);
  } else {
    *to++ = ByteOf(code, replaced);
  }
}

// Kept out of AppendUtf8ToAnsiBy, whose every call would otherwise pay to set up its registers.
__attribute__((noinline)) void ConvertPortably(const char* from, const char* end, char*& to,
                                               std::size_t* replaced) {
  while (from < end) ConvertCharacter(from, end, to, replaced);
}

}  // namespace

#if defined(DOCRTL_LETTER_BLOCKS)
namespace {

// For each 8-bit mask, the places of its set bits in order and 0x80 (a zero byte) after them:
// the shuffle that packs the kept bytes of eight together; `high` the same for the upper eight
// of sixteen.
struct PackTable {
  std::array<std::array<unsigned char, 8>, 256> low{};
  std::array<std::array<unsigned char, 8>, 256> high{};
  constexpr PackTable() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned bit = 0; bit < 8; ++bit)
        if (m & (1u << bit)) {
          low[m][k] = static_cast<unsigned char>(bit);
          high[m][k++] = static_cast<unsigned char>(bit + 8);
        }
      for (; k < 8; ++k) low[m][k] = high[m][k] = 0x80;
    }
  }
};
constexpr PackTable kPack;

#define DOCRTL_LETTER_TARGET __attribute__((target("sse4.2,popcnt")))

// Converts the longest start of the `valid` bytes at `from` (sixteen, or fewer for a tail copied
// into a padded buffer) that holds only ASCII and letters from А to я (leads D0 and D1, U+0410 to
// U+044F), the registry's words and blanks, in one step without a branch per character: each
// letter's byte is made at its lead's place (its offset from U+0400 plus B0: the code page holds
// them in the same order from C0) and the continuations are packed out. A lead in the last of
// the places is not taken: its continuation lies beyond them. Writes at most sixteen bytes at
// `to`. Returns the bytes taken, 0 where the first place holds anything else.
DOCRTL_LETTER_TARGET __attribute__((always_inline)) inline unsigned ConvertLetterBlock(
    const char* from, unsigned valid, char*& to) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const unsigned places = valid == 16 ? 0xFFFFu : (1u << valid) - 1;
  const unsigned high_bits = static_cast<unsigned>(_mm_movemask_epi8(bytes)) & places;
  if (high_bits == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    to += valid;
    return valid;
  }
  const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                             _mm_and_si128(bytes, _mm_set1_epi8(-2)), _mm_set1_epi8(-0x30)))) &
                         places;
  // 80 to BF: below C0 as signed bytes.
  const unsigned follows =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(-0x40), bytes))) &
      places;
  // The letter's offset from U+0400 at its lead's place: the lead's low bit and the six of the
  // byte after it; А to я are 10 to 4F.
  const __m128i index = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(bytes, 6), _mm_set1_epi8(0x40)),
                                     _mm_and_si128(_mm_srli_si128(bytes, 1), _mm_set1_epi8(0x3F)));
  const __m128i inside =
      _mm_cmpeq_epi8(_mm_and_si128(_mm_sub_epi8(index, _mm_set1_epi8(0x10)), _mm_set1_epi8(-0x40)),
                     _mm_setzero_si128());
  // A letter is a lead of А to я with its continuation after it among the places.
  const unsigned letters =
      leads & (follows >> 1) & static_cast<unsigned>(_mm_movemask_epi8(inside));
  const unsigned ascii = places & ~high_bits;
  const unsigned good = ascii | letters | letters << 1;
  // Mostly every place is good, but for a lead in the last of sixteen, which the next block
  // takes: then what is taken and kept follows from the leads alone, and the next block's load
  // need not wait for the letters' checks.
  const unsigned last = valid == 16 ? leads & 0x8000u : 0;
  unsigned taken = valid - (last != 0);
  unsigned kept = ascii | (leads & ~last);
  if ((good | last) != places) {
    // Something else stands among them: the places before it.
    taken = static_cast<unsigned>(std::countr_one(good));
    if (taken == 0) return 0;
    kept = (ascii | letters) & ((1u << taken) - 1);
  }
  // ASCII as it stands, a letter's byte where the high bit is set.
  const __m128i code_page =
      _mm_blendv_epi8(bytes, _mm_add_epi8(index, _mm_set1_epi8(-0x50)), bytes);
  const unsigned low = kept & 0xFF;
  const unsigned high = kept >> 8;
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(to),
      _mm_shuffle_epi8(code_page,
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.low[low].data()))));
  to += _mm_popcnt_u32(low);
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(to),
      _mm_shuffle_epi8(code_page,
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.high[high].data()))));
  to += _mm_popcnt_u32(high);
  return taken;
}

// Copies `n` bytes, 1 to 15, by two moves of a fixed size that may overlap: the last bytes of
// most texts take this way, and a call to copy a few bytes cost more than converting them.
inline void CopyShort(char* to, const char* from, unsigned n) {
  if (n >= 8) {
    std::uint64_t head, rest;
    std::memcpy(&head, from, 8);
    std::memcpy(&rest, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &rest, 8);
  } else if (n >= 4) {
    std::uint32_t head, rest;
    std::memcpy(&head, from, 4);
    std::memcpy(&rest, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &rest, 4);
  } else {
    const char first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

// Converts from `from` as far as the blocks of sixteen (and the last bytes, through a padded
// copy) take, advancing both; stops before a character that they do not take.
DOCRTL_LETTER_TARGET __attribute__((always_inline)) inline void ConvertLetterRuns(const char*& from,
                                                                                  const char* end,
                                                                                  char*& to) {
  const char* in = from;
  char* out = to;
  // The bytes written may run past those taken, never past the end: no character takes fewer
  // bytes here than in UTF-8, and sixteen are left to read.
  while (end - in >= 16) {
    const unsigned taken = ConvertLetterBlock(in, 16, out);
    if (taken == 0) break;
    in += taken;
  }
  if (end - in > 0 && end - in < 16) {
    // A short text (a date, a name) is often nothing else.
    const auto valid = static_cast<unsigned>(end - in);
    char tail[16] = {};
    char packed[16];
    CopyShort(tail, in, valid);
    char* packed_end = packed;
    const unsigned taken = ConvertLetterBlock(tail, valid, packed_end);
    if (taken > 0) {
      CopyShort(out, packed, static_cast<unsigned>(packed_end - packed));
      out += packed_end - packed;
      in += taken;
    }
  }
  from = in;
  to = out;
}

DOCRTL_LETTER_TARGET void ConvertByVector(const char* from, const char* end, char*& to,
                                          std::size_t* replaced) {
  while (from < end) {
    ConvertLetterRuns(from, end, to);
    if (from < end) ConvertCharacter(from, end, to, replaced);
  }
}

// The build targets plain x86-64; the blocks need SSE4.1's blend, SSSE3's shuffle and POPCNT.
const bool kHasLetterBlocks = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");

}  // namespace
#else
namespace {

// A build for another processor has no vector path.
constexpr bool kHasLetterBlocks = false;
void ConvertByVector(const char*, const char*, char*&, std::size_t*) {}

}  // namespace
#endif

AnsiString Utf8ToAnsi(std::string_view utf8, std::size_t* replaced) {
  AnsiString out;
  AppendUtf8ToAnsi(utf8, out, replaced);
  return out;
}

static_assert(cp1251::kHighestMapped >= 0x7FF);

bool CanConvertBy(Utf8ToAnsiPath path) {
  return path == Utf8ToAnsiPath::kPortable || kHasLetterBlocks;
}

void AppendUtf8ToAnsiBy(Utf8ToAnsiPath path, std::string_view utf8, AnsiString& out,
                        std::size_t* replaced) {
  assert(CanConvertBy(path));
  // Written in place: every character takes at least one byte of UTF-8 and one of the code page.
  const std::size_t start = out.size();
  out.resize(start + utf8.size());
  char* to = out.data() + start;
  const char* const from = utf8.data();
  const char* const end = from + utf8.size();
  if (path == Utf8ToAnsiPath::kVector && kHasLetterBlocks)
    ConvertByVector(from, end, to, replaced);
  else
    ConvertPortably(from, end, to, replaced);
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void AppendUtf8ToAnsi(std::string_view utf8, AnsiString& out, std::size_t* replaced) {
  AppendUtf8ToAnsiBy(kHasLetterBlocks ? Utf8ToAnsiPath::kVector : Utf8ToAnsiPath::kPortable, utf8,
                     out, replaced);
}

std::string AnsiToUtf8(AnsiStringView text) {
  // The exact length first, then the bytes in place.
  const cp1251::Utf8Forms& forms = cp1251::kUtf8Forms;
  std::size_t length = 0;
  for (const char c : text) length += forms.length[static_cast<unsigned char>(c)];
  std::string out(length, '\0');
  char* to = out.data();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    for (std::size_t k = 0; k < forms.length[byte]; ++k) *to++ = forms.bytes[byte][k];
  }
  return out;
}

WideString AnsiToWide(AnsiStringView text) {
  WideString out;
  AnsiToWide(text, out);
  return out;
}

// What the sixteen-byte loop of AnsiToUtf16Le relies on: ASCII is its own unit, and А to я (C0 to
// FF) are U+0410 to U+044F in order.
static_assert([] {
  for (int b = 0; b < 256; ++b)
    if ((b < 0x80 && kWide[b] != b) || (b >= 0xC0 && kWide[b] != b + 0x350)) return false;
  return true;
}());

void AnsiToUtf16Le(AnsiStringView text, unsigned char* out) {
  const auto put = [out](std::size_t at, unsigned char byte) {
    const char16_t unit = kWide[byte];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 2 * at, &unit, sizeof unit);  // one store
    } else {
      out[2 * at] = static_cast<unsigned char>(unit);
      out[2 * at + 1] = static_cast<unsigned char>(unit >> 8);
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where none of them lies in 80 to BF, the part of the code page that
  // needs the table (every cell's text is widened for the sheet, and most are Cyrillic). SSE2's
  // sixteen-bit lanes are little-endian.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i upper_half_low = _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(-0x40)),
                                                  _mm_set1_epi8(-0x80));  // 10xxxxxx
    if (_mm_movemask_epi8(upper_half_low) != 0) {
      for (std::size_t k = i; k < i + 16; ++k) put(k, static_cast<unsigned char>(text[k]));
      continue;
    }
    const auto widen = [&](__m128i units) {
      const __m128i letters = _mm_cmpgt_epi16(units, _mm_set1_epi16(0xBF));
      return _mm_add_epi16(units, _mm_and_si128(letters, _mm_set1_epi16(0x350)));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                     widen(_mm_unpacklo_epi8(bytes, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                     widen(_mm_unpackhi_epi8(bytes, zero)));
  }
#endif
  for (; i < text.size(); ++i) put(i, static_cast<unsigned char>(text[i]));
}

void AnsiToWide(AnsiStringView text, WideString& out) {
  out.resize(text.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The units' bytes are in the order the little-endian form writes them.
    AnsiToUtf16Le(text, reinterpret_cast<unsigned char*>(out.data()));
  } else {
    for (std::size_t i = 0; i < text.size(); ++i)
      out[i] = kWide[static_cast<unsigned char>(text[i])];
  }
}

// Calls put(code) for each code point that `next` (a decoder) reads from `text`; a malformed unit
// is put as "?" and counted.
template <typename Text, typename Next, typename Put>
void Recode(Text text, std::size_t* replaced, Next next, Put put) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t code = next(text, i);
    if (code == kMalformed) {
      put(U'?');
      Count(replaced);
    } else {
      put(code);
    }
  }
}

AnsiString WideToAnsi(std::u16string_view text, std::size_t* replaced) {
  AnsiString out;
  out.reserve(text.size());
  Recode(text, replaced, NextUtf16, [&](char32_t code) { out += ByteOf(code, replaced); });
  return out;
}

std::string WideToUtf8(std::u16string_view text, std::size_t* replaced) {
  std::string out;
  out.reserve(text.size() * 2);
  Recode(text, replaced, NextUtf16, [&](char32_t code) { AppendUtf8(out, code); });
  return out;
}

WideString Utf8ToWide(std::string_view utf8, std::size_t* replaced) {
  WideString out;
  out.reserve(utf8.size());
  Recode(utf8, replaced, DecodeUtf8, [&](char32_t code) {
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  });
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
  // Equal bytes need no case table: field names are mostly compared with their own spelling.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  return true;
}

}  // namespace platform
