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
  // The mappings asked for lately, by a hash of their key: a register's rows ask for the same
  // few again and again (each row's colours over each column's style), and this answers them
  // without the map's bucket arithmetic.
  struct Recent {
    Key key{UINT32_MAX, {}};  // no style has this id
    std::uint32_t id = 0;
  };
  static constexpr std::size_t kRecentBits = 8;
  StyleTable& table_;
  std::array<Recent, std::size_t{1} << kRecentBits> recent_{};
  std::unordered_map<Key, std::uint32_t, KeyHash> cache_;
};

// One change applied over many cells: remembers a mapping per style id modulo a few, so the
// cells of a range, which mostly share a handful of styles, skip even the editor's lookup.
class StyleMapper {
 public:
  StyleMapper(StyleEditor& editor, StyleChange change) : editor_(editor), change_(change) {}
  std::uint32_t operator()(std::uint32_t style) {
    Pair& p = recent_[style % recent_.size()];
    if (p.from != style) p = Pair{style, editor_.Change(style, change_)};
    return p.to;
  }

 private:
  struct Pair {
    std::uint32_t from = UINT32_MAX;
    std::uint32_t to = 0;
  };
  StyleEditor& editor_;
  StyleChange change_;
  std::array<Pair, 16> recent_{};
};

}  // namespace sheets
