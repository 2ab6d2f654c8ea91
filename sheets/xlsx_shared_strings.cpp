#include "sheets/xlsx_shared_strings.h"

#include <cassert>
#include <cstring>
#include <string_view>

#include "platform/strings.h"
#include "sheets/xlsx_xml.h"

namespace sheets::xlsx {
namespace {

// A text goes into the file in UTF-8 with XML's escapes for &, < and >, and a CR as the character
// reference "&#13;": XML would read a CR as it stands as LF, and every XML parser reads the
// reference as CR. What XML 1.0 cannot hold at all (NUL and the other control characters but tab,
// LF and CR, U+FFFE, U+FFFF and a surrogate without its other half) gets the format's own escape
// "_xHHHH_" (a UTF-16 unit in hex), which only some readers decode. An underscore that starts
// what reads as such an escape is written as one itself, "_x005F_", so that a reader that decodes
// the escapes gets the text back.

constexpr std::string_view kCarriageReturn = "&#13;";

bool NeedsEscape(char16_t unit) {
  return (unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit >= 0xFFFE;
}

void AppendUnitEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[7] = {
      '_', 'x', kHex[unit >> 12], kHex[unit >> 8 & 15], kHex[unit >> 4 & 15], kHex[unit & 15], '_'};
  out.append(escape, sizeof escape);
}

bool IsHex(char16_t c) { return c < 0x80 && platform::HexDigitValue(static_cast<char>(c)) >= 0; }

// Whether the text holds "_xHHHH_" from position `i` on.
bool StartsEscapeLike(const TextStore::View& text, std::size_t i) {
  if (i + 7 > text.length || text.At(i + 1) != u'x' || text.At(i + 6) != u'_') return false;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!IsHex(text.At(k))) return false;
  return true;
}

// The form in the file of every byte of the code page, '_' aside: up to seven bytes.
struct ByteForms {
  char bytes[256][8] = {};
  std::uint8_t length[256] = {};
  constexpr ByteForms() {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      char* out = bytes[b];
      std::string_view form(platform::cp1251::kUtf8Forms.bytes[b],
                            platform::cp1251::kUtf8Forms.length[b]);
      const char escape[7] = {'_', 'x', '0', '0', kHex[b >> 4], kHex[b & 15], '_'};
      if (b == '&') form = "&amp;";
      if (b == '<') form = "&lt;";
      if (b == '>') form = "&gt;";
      if (b < 0x20 && b != '\t' && b != '\n') form = std::string_view(escape, 7);
      if (b == '\r') form = kCarriageReturn;
      for (std::size_t i = 0; i < form.size(); ++i) out[i] = form[i];
      length[b] = static_cast<std::uint8_t>(form.size());
    }
  }
};
constexpr ByteForms kByteForms;

void AppendNarrowText(std::string& out, const TextStore::View& text) {
  const std::size_t start = out.size();
  out.resize(start + std::size_t{text.length} * 8);
  char* at = out.data() + start;
  for (std::size_t i = 0; i < text.length; ++i) {
    const auto byte = static_cast<unsigned char>(text.data[i]);
    if (byte == '_' && StartsEscapeLike(text, i)) {
      static constexpr char kEscapedUnderscore[7] = {'_', 'x', '0', '0', '5', 'F', '_'};
      std::memcpy(at, kEscapedUnderscore, sizeof kEscapedUnderscore);
      at += sizeof kEscapedUnderscore;
      continue;
    }
    std::memcpy(at, kByteForms.bytes[byte], 8);
    at += kByteForms.length[byte];
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

void AppendWideText(std::string& out, const TextStore::View& text) {
  for (std::size_t i = 0; i < text.length; ++i) {
    const char16_t unit = text.At(i);
    const char16_t next = i + 1 < text.length ? text.At(i + 1) : 0;
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000;
    const bool lone_surrogate = !pair && unit >= 0xD800 && unit < 0xE000;
    if (NeedsEscape(unit) || lone_surrogate || (unit == u'_' && StartsEscapeLike(text, i))) {
      AppendUnitEscape(out, unit);
    } else if (pair) {
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(
                           0x10000 + ((char32_t{unit} - 0xD800) << 10) + (next - 0xDC00), utf8));
      ++i;
    } else if (unit == u'\r') {
      out += kCarriageReturn;
    } else if (unit == u'&') {
      out += "&amp;";
    } else if (unit == u'<') {
      out += "&lt;";
    } else if (unit == u'>') {
      out += "&gt;";
    } else {
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(unit, utf8));
    }
  }
}

// A text element's content keeps its spaces only when marked so: leading or trailing ones (a
// register's open tasks end in CR) would be dropped by readers otherwise.
bool NeedsPreserve(const TextStore::View& text) {
  if (text.length == 0) return false;
  const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
  return space(text.At(0)) || space(text.At(text.length - 1));
}

void WriteSi(std::string& x, const TextStore::View& text) {
  assert(text.length > 0);  // the empty text is left out
  x += NeedsPreserve(text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
  if (text.wide)
    AppendWideText(x, text);
  else
    AppendNarrowText(x, text);
  x += "</t></si>";
}

}  // namespace

SharedStringsPart::SharedStringsPart(const TextStore& texts, std::uint64_t references)
    : texts_(texts), references_(references) {
  std::size_t characters = 0;
  chunk_starts_.push_back(0);
  for (std::size_t id = 0; id < texts.size(); ++id) {
    const std::size_t length = texts.Length(static_cast<std::uint32_t>(id));
    characters += length + 16;
    bound_ += 7 * std::uint64_t{length} + 40;
    if (characters >= kCharactersPerChunk && id + 1 < texts.size()) {
      chunk_starts_.push_back(id + 1);
      characters = 0;
    }
  }
}

void SharedStringsPart::Make(std::size_t chunk, std::string& x) const {
  if (chunk == 0) {
    x += kDeclaration;
    x += "<sst xmlns=\"";
    x += kMainNamespace;
    x += "\" count=\"";
    Append(x, references_);
    x += "\" uniqueCount=\"";
    Append(x, SharedStrings(texts_));
    x += "\">";
  }
  const std::size_t first = chunk_starts_[chunk];
  const std::size_t last =
      chunk + 1 < chunk_starts_.size() ? chunk_starts_[chunk + 1] : texts_.size();
  // The store's own frame cache is not for threads.
  TextStore::Reader reader(texts_);
  for (std::size_t id = first; id < last; ++id)
    if (!texts_.IsEmpty(static_cast<std::uint32_t>(id)))
      WriteSi(x, reader.Get(static_cast<std::uint32_t>(id)));
  if (chunk + 1 == chunk_starts_.size()) x += "</sst>";
}

}  // namespace sheets::xlsx
