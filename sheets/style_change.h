// Changing one property of a cell's style. Cells hold interned style ids, so a change maps an old
// id to the id of the style that differs in that property alone; the mapping is cached, so that
// formatting many cells costs one lookup per distinct style rather than one per cell.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "sheets/model.h"

namespace sheets {

// One property and its new value.
struct StyleChange {
  enum class Field : std::uint8_t {
    kBold,          // value: 0 or 1
    kFontColor,     // value: colour integer
    kFontSize,      // value: the bits of a double (points)
    kFill,          // value: colour integer
    kBorderWeight,  // value: LineWeight; a cell without border lines gets continuous ones
    kBorderLine,    // value: LineStyle
    kNumberFormat,  // value: index into Book::number_formats
    kHAlign,        // value: HAlign
    kVAlign,        // value: VAlign
    kWrap,          // value: 0 or 1
  };
  Field field;
  std::int64_t value;

  static StyleChange FontSize(double points);
  // `style` with this change made.
  Style ApplyTo(Style style) const;
  friend bool operator==(const StyleChange&, const StyleChange&) = default;
};

// The cache of (style id, change) -> style id of one workbook.
class StyleEditor {
 public:
  explicit StyleEditor(StyleTable& table) : table_(table) {}
  // The id of the style `style` with `change` made, interned in the table.
  std::uint32_t Change(std::uint32_t style, const StyleChange& change);

 private:
  struct Key {
    std::uint32_t style;
    StyleChange change;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  StyleTable& table_;
  std::unordered_map<Key, std::uint32_t, KeyHash> cache_;
};

// One change applied over many cells: remembers the last few mappings, so the cells of a range,
// which mostly share a handful of styles, skip even the cache's hash lookup.
class StyleMapper {
 public:
  StyleMapper(StyleEditor& editor, StyleChange change) : editor_(editor), change_(change) {}
  std::uint32_t operator()(std::uint32_t style) {
    for (const Pair& p : recent_)
      if (p.from == style) return p.to;
    const std::uint32_t to = editor_.Change(style, change_);
    recent_[next_] = Pair{style, to};
    next_ = (next_ + 1) % recent_.size();
    return to;
  }

 private:
  struct Pair {
    std::uint32_t from = UINT32_MAX;
    std::uint32_t to = 0;
  };
  StyleEditor& editor_;
  StyleChange change_;
  std::array<Pair, 4> recent_{};
  std::size_t next_ = 0;
};

}  // namespace sheets
