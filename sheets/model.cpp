#include "sheets/model.h"

#include <cstring>
#include <functional>

namespace sheets {

std::size_t StyleHash::operator()(const Style& s) const noexcept {
  std::size_t h = std::hash<double>{}(s.font.size);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<std::size_t>(s.font.bold));
  mix(static_cast<std::size_t>(static_cast<std::uint32_t>(s.font.color)));
  mix(static_cast<std::size_t>(static_cast<std::uint32_t>(s.fill)));
  mix(static_cast<std::size_t>(s.border_style) | static_cast<std::size_t>(s.border_weight) << 4 |
      static_cast<std::size_t>(s.halign) << 8 | static_cast<std::size_t>(s.valign) << 12 |
      static_cast<std::size_t>(s.wrap) << 16);
  mix(s.number_format);
  return h;
}

StyleTable::StyleTable() { Intern(Style{}); }

std::uint32_t StyleTable::Intern(const Style& style) {
  const auto [it, added] = ids_.try_emplace(style, static_cast<std::uint32_t>(styles_.size()));
  if (added) styles_.push_back(style);
  return it->second;
}

std::uint32_t TextStore::Add(std::u16string_view text) {
  std::size_t replaced = 0;
  const platform::AnsiString narrow = platform::WideToAnsi(text, &replaced);
  Entry entry{};
  entry.offset = bytes_.size();
  entry.length = static_cast<std::uint32_t>(text.size());
  if (replaced == 0 && narrow.size() == text.size()) {
    entry.wide = 0;
    bytes_.insert(bytes_.end(), narrow.begin(), narrow.end());
  } else {
    entry.wide = 1;
    const auto* raw = reinterpret_cast<const char*>(text.data());
    bytes_.insert(bytes_.end(), raw, raw + text.size() * sizeof(char16_t));
  }
  entries_.push_back(entry);
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::u16string TextStore::Get(std::uint32_t id) const {
  const Entry& e = entries_.at(id);
  const char* at = bytes_.data() + e.offset;
  if (!e.wide) return platform::AnsiToWide(platform::AnsiStringView(at, e.length));
  std::u16string out(e.length, u'\0');
  std::memcpy(out.data(), at, e.length * sizeof(char16_t));
  return out;
}

std::string TextStore::GetUtf8(std::uint32_t id) const {
  const Entry& e = entries_.at(id);
  const char* at = bytes_.data() + e.offset;
  if (!e.wide) return platform::AnsiToUtf8(platform::AnsiStringView(at, e.length));
  return platform::WideToUtf8(Get(id));
}

std::size_t TextStore::Length(std::uint32_t id) const { return entries_.at(id).length; }

}  // namespace sheets
