/*
 * Gives each distinct cell style a small id: the hash leads to an equal style already in the map,
 * or the style takes the next free index as its id.
 */
#include "sheets/model.h"

#include "sheets/errors.h"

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
  const auto found = ids_.find(style);
  if (found != ids_.end()) return found->second;
  // Tested only for a style not yet known, so a full table still finds its own; the last id,
  // 32767, just fits a cell's 15 bits.
  if (styles_.size() >= kMaxStyles) Raise("A workbook holds at most 32768 different cell styles");
  const auto id = static_cast<std::uint32_t>(styles_.size());
  ids_.emplace(style, id);
  styles_.push_back(style);
  return id;
}

}  // namespace sheets
