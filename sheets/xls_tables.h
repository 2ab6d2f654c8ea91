// What the globals of an .xls workbook describe and its sheets refer to: the palette, the font
// records, the number formats, the cell formats (XF) and the shared string table, each made once
// from the whole book before anything is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sheets/model.h"

namespace sheets::xls {

// The palette of a workbook: the default one, with entries that no used colour matches given to
// colours it lacks; when none is left, a colour takes the nearest entry.
class Palette {
 public:
  explicit Palette(const std::vector<std::int32_t>& colors);

  // The index of the entry nearest `color`.
  std::uint16_t Index(std::int32_t color) const;
  // Whether an entry differs from the default palette's, so that the book needs a PALETTE.
  bool changed() const { return changed_; }
  const std::array<std::uint32_t, 56>& entries() const { return entries_; }

 private:
  std::array<std::uint32_t, 56> entries_;
  bool changed_ = false;
};

// Texts of the shared string table, each distinct text once, in order of first use. The text
// store keeps each text once, so distinct ids are distinct texts and no text is compared here.
class SharedStrings {
 public:
  explicit SharedStrings(const TextStore& texts) : sst_of_text_(texts.size(), kNone) {}

  // The table index of a cell's text, adding the text when it is new.
  std::uint32_t Add(std::uint32_t text_id) {
    ++total_;
    std::uint32_t& known = sst_of_text_[text_id];
    if (known != kNone) return known;
    known = static_cast<std::uint32_t>(unique_.size());
    unique_.push_back(text_id);
    return known;
  }

  std::uint32_t Index(std::uint32_t text_id) const { return sst_of_text_[text_id]; }
  // Text ids of the table's entries, in table order.
  const std::vector<std::uint32_t>& unique() const { return unique_; }
  // Cells that refer to the table.
  std::uint32_t total() const { return total_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::vector<std::uint32_t> sst_of_text_;
  std::vector<std::uint32_t> unique_;
  std::uint32_t total_ = 0;
};

struct FontRecord {
  bool bold;
  std::uint16_t color;  // palette index, or 0x7FFF for the automatic colour
  std::uint16_t twips;
  bool operator==(const FontRecord&) const = default;
};

// What a cell XF records, with fonts, formats and colours resolved to their indices.
struct XfLook {
  std::uint16_t font = 0;
  std::uint16_t format = 0;
  HAlign halign = HAlign::kGeneral;
  VAlign valign = VAlign::kBottom;
  bool wrap = false;
  std::uint8_t line = 0;   // the line of every edge, 0 for none
  std::uint16_t fill = 0;  // palette index of a solid fill, 0 for none

  std::uint64_t Key() const {
    return std::uint64_t{font} | std::uint64_t{format} << 16 | std::uint64_t{fill} << 32 |
           std::uint64_t{line} << 40 | static_cast<std::uint64_t>(halign) << 48 |
           static_cast<std::uint64_t>(valign) << 52 | std::uint64_t{wrap} << 56;
  }
};

struct CustomFormat {
  std::uint16_t index;
  std::u16string code;
};

// Everything the globals describe and the sheets refer to.
class WorkbookTables {
 public:
  // Raises platform::EOleException when the book needs more than kXlsMaxCellFormats cell
  // formats, or has a number format longer than a FORMAT record holds.
  explicit WorkbookTables(const Book& book);

  std::uint16_t Xf(std::uint32_t style) const { return xf_of_style_[style]; }
  // The cell XFs from XF 15 on, in XF order.
  const std::vector<XfLook>& cell_xfs() const { return cell_xfs_; }
  const Palette& palette() const { return palette_; }
  // Font records in record order; the first is the default font.
  const std::vector<FontRecord>& fonts() const { return fonts_; }
  const std::vector<CustomFormat>& custom_formats() const { return custom_formats_; }
  const SharedStrings& sst() const { return sst_; }

 private:
  static constexpr std::uint16_t kUnset = 0xFFFF;

  XfLook LookOf(const Style& s);
  // Index of the font record of `font`; the format has no font 4, so records from the fifth on
  // are numbered from 5.
  std::uint16_t FontIndex(const FontStyle& font);
  std::uint16_t FormatIndex(std::uint32_t number_format);
  FontRecord FontOf(const FontStyle& font) const;

  const Book& book_;
  std::vector<std::uint16_t> xf_of_style_;  // 0 for a style no cell or column uses
  std::vector<std::uint16_t> format_of_code_;
  Palette palette_{{}};
  std::vector<FontRecord> fonts_;
  std::vector<CustomFormat> custom_formats_;
  std::vector<XfLook> cell_xfs_;
  SharedStrings sst_;
};

}  // namespace sheets::xls
