/*
 * Turns a style id and one property change into the id of the resulting style. StyleEditor::Change
 * tries a small array of recent answers, then the hash map, and only when both miss builds the
 * style with ApplyTo and interns it. Map entries are not dropped, so a style id must keep its
 * meaning.
 */
#include "sheets/style_change.h"

#include <bit>
#include <functional>

namespace sheets {

StyleChange StyleChange::FontSize(double points) {
  // Holding the bits as an integer lets keys compare and hash exactly; ApplyTo casts them back.
  return StyleChange{Field::kFontSize, std::bit_cast<std::int64_t>(points)};
}

Style StyleChange::ApplyTo(Style s) const {
  switch (field) {
    case Field::kBold: s.font.bold = value != 0; break;
    case Field::kFontColor: s.font.color = static_cast<std::int32_t>(value); break;
    case Field::kFontSize: s.font.size = std::bit_cast<double>(value); break;
    case Field::kFill: s.fill = static_cast<std::int32_t>(value); break;
    case Field::kBorderWeight:
      s.border_weight = static_cast<LineWeight>(value);
      // The .xls writer reads the weight only for continuous lines, so a weight without a line
      // would be lost.
      if (s.border_style == LineStyle::kNone) s.border_style = LineStyle::kContinuous;
      break;
    case Field::kBorderLine: s.border_style = static_cast<LineStyle>(value); break;
    case Field::kNumberFormat: s.number_format = static_cast<std::uint32_t>(value); break;
    case Field::kHAlign: s.halign = static_cast<HAlign>(value); break;
    case Field::kVAlign: s.valign = static_cast<VAlign>(value); break;
    case Field::kWrap: s.wrap = value != 0; break;
  }
  return s;
}

std::size_t StyleEditor::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t h = std::hash<std::int64_t>{}(k.change.value);
  // The field fills the low byte: style 3 with kFill (3) gives 0x303.
  return h ^ (static_cast<std::size_t>(k.style) << 8 | static_cast<std::size_t>(k.change.field)) *
                 0x9e3779b97f4a7c15ULL;
}

std::uint32_t StyleEditor::Change(std::uint32_t style, const StyleChange& change) {
  const Key key{style, change};
  const std::uint64_t mixed =
      (static_cast<std::uint64_t>(change.value) * 0x9e3779b97f4a7c15ULL ^
       (std::uint64_t{style} << 8 | static_cast<std::uint64_t>(change.field))) *
      0xff51afd7ed558ccdULL;
  // The top 8 bits pick one of 256 slots; colliding keys overwrite each other.
  Recent& recent = recent_[mixed >> (64 - kRecentBits)];
  if (recent.key == key) return recent.id;
  std::uint32_t id;
  if (const auto it = cache_.find(key); it != cache_.end()) {
    id = it->second;
  } else {
    id = table_.Intern(change.ApplyTo(table_.Get(style)));
    cache_.emplace(key, id);
  }
  recent = Recent{key, id};
  return id;
}

}  // namespace sheets
