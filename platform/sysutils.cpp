#include "platform/sysutils.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/exceptions.h"

namespace platform {

AnsiString IntToStr(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return AnsiString(buffer, result.ptr);
}

std::string Thousands(std::int64_t n) {
  std::string digits = std::to_string(n);
  const std::size_t first = n < 0 ? 1 : 0;  // the digits start after a minus sign
  for (std::size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::int64_t StrToInt64(AnsiStringView text) {
  const auto invalid = [&] {
    return EConvertError(Format("'%s' is not a valid integer value", {AnsiString(text)}));
  };
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  if (i == text.size()) throw invalid();
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') throw invalid();
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) throw invalid();
  return value;
}

AnsiString Format(AnsiStringView pattern, std::initializer_list<FormatArg> args) {
  // Room for the pattern and the arguments at once, written in place (a long line, an open task
  // with its text, is made for every task): no piece takes more than its room, a %d's two
  // characters and 20 for the longest number, a %s's two and its text.
  std::size_t room = pattern.size();
  for (const FormatArg& arg : args) {
    const auto* text = std::get_if<AnsiString>(&arg);
    room += text ? text->size() : 20;
  }
  AnsiString out(room, '\0');
  char* to = out.data();
  const auto put = [&to](const char* bytes, std::size_t n) {
    std::memcpy(to, bytes, n);
    to += n;
  };
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // The characters up to the next % stand for themselves (a pattern is short: looked through
    // here rather than by a search call per piece).
    const char c = pattern[i];
    if (c != '%') {
      *to++ = c;
      ++i;
      continue;
    }
    if (i + 1 == pattern.size()) {
      *to++ = '%';
      break;
    }
    const char kind = pattern[i + 1];
    i += 2;
    if (kind == '%') {
      *to++ = '%';
      continue;
    }
    if (kind != 'd' && kind != 's') {
      *to++ = '%';
      *to++ = kind;
      continue;
    }
    if (next == args.end()) throw EConvertError("Format: too few arguments"_cp);
    if (kind == 'd') {
      const auto* number = std::get_if<std::int64_t>(&*next);
      if (!number) throw EConvertError("Format: %d needs a number"_cp);
      to = std::to_chars(to, to + 20, *number).ptr;
    } else {
      const auto* text = std::get_if<AnsiString>(&*next);
      if (!text) throw EConvertError("Format: %s needs a text"_cp);
      put(text->data(), text->size());
    }
    ++next;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

AnsiString StringReplace(AnsiStringView text, AnsiStringView from, AnsiStringView to,
                         ReplaceFlags flags) {
  if (from.empty()) return AnsiString(text);
  // A text without `from` (the usual case: a task without a line break) is copied at once.
  std::size_t at = text.find(from);
  if (at == AnsiStringView::npos) return AnsiString(text);
  AnsiString out;
  out.reserve(text.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
  std::size_t start = 0;
  while (at != AnsiStringView::npos) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
    if (flags == ReplaceFlags::kFirst) break;
    at = text.find(from, start);
  }
  out.append(text.substr(start));
  return out;
}

AnsiString Trim(AnsiStringView text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return AnsiString(text.substr(begin, end - begin));
}

bool HasFileExtension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  return dot != std::string_view::npos && dot + 1 < base.size();
}

WorkbookFormat WorkbookFormatOf(std::string_view path) {
  if (!HasFileExtension(path)) return WorkbookFormat::kNone;
  std::string ext(path.substr(path.find_last_of('.') + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "xls") return WorkbookFormat::kXls;
  if (ext == "xlsx") return WorkbookFormat::kXlsx;
  return WorkbookFormat::kOther;
}

}  // namespace platform
