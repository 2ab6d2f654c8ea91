/*
 * Turns the styles, colours, number formats and texts of a book into the numbered tables that an
 * .xls workbook refers to. The WorkbookTables constructor does it all, in an order that matters:
 * it gathers the styles in use and the shared texts, builds the palette from the colours of those
 * styles, and then resolves each style to an XfLook, adding fonts and formats on the way. The
 * palette has to be final before the first font or fill is resolved, because both store palette
 * indices. Styles that no cell or column uses add nothing to the tables, except style 0, which is
 * taken as used.
 */
#include "sheets/xls_tables.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/strings.h"
#include "platform/sysutils.h"
#include "sheets/errors.h"
#include "sheets/xls_record.h"

namespace sheets::xls {
namespace {

// Formats without a built-in index are numbered from here in order of first use, so the third one
// gets 166.
constexpr std::uint16_t kFirstCustomFormat = 164;
constexpr std::size_t kMaxFormatLength = 255;
constexpr std::uint16_t kAutomaticFontColor = 0x7FFF;

// Counts and limits of the workbook in messages, as "65,536".
std::string Thousands(std::size_t n) { return platform::Thousands(static_cast<std::int64_t>(n)); }

// Colours: the 56 entries of the palette, indices 8 to 63.
constexpr std::uint16_t kFirstPaletteIndex = 8;
constexpr std::array<std::uint32_t, 56> kDefaultPalette = {
    // 0xRRGGBB
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
};

struct BuiltInFormat {
  std::string_view code;
  std::uint16_t index;
};
constexpr std::array<BuiltInFormat, 11> kBuiltInFormats = {{
    {"General", 0},
    {"0", 1},
    {"0.00", 2},
    {"#,##0", 3},
    {"#,##0.00", 4},
    {"0%", 9},
    {"0.00%", 10},
    {"0.00E+00", 11},
    {"# ?/?", 12},
    {"# ?\?/?\?", 13},
    {"@", 49},
}};

}  // namespace

// Works in two passes, so that an entry some colour matches exactly is never given away to another
// colour. The order of `colors` decides which ones get an entry when there are too few.
Palette::Palette(const std::vector<std::int32_t>& colors) : entries_(kDefaultPalette) {
  std::array<bool, 56> taken{};
  std::vector<std::uint32_t> missing;
  for (const std::int32_t color : colors) {
    const std::uint32_t rgb = ToRgb(color);
    // The default palette repeats some colours: 0x993366 is at positions 17 and 53. Only the first
    // copy is marked as taken, so the second can be replaced without losing the colour.
    const auto it = std::find(kDefaultPalette.begin(), kDefaultPalette.end(), rgb);
    if (it != kDefaultPalette.end())
      taken[static_cast<std::size_t>(it - kDefaultPalette.begin())] = true;
    else if (std::find(missing.begin(), missing.end(), rgb) == missing.end())
      missing.push_back(rgb);
  }
  // One past the entry to try next, going down from the end. The first missing colour goes to
  // position 55, or to 54 when 55 is taken.
  std::size_t free = entries_.size();
  for (const std::uint32_t rgb : missing) {
    while (free > 0 && taken[free - 1]) --free;
    // No entry is left: the remaining colours are dropped here and Index() maps them to the
    // nearest entry.
    if (free == 0) break;
    entries_[--free] = rgb;
    taken[free] = true;
    changed_ = true;
  }
}

// Nearest means the smallest sum of squared differences of red, green and blue. On a tie the lower
// position wins, and an exact match ends the search. The result is the position plus 8, so
// position 2 gives index 10.
std::uint16_t Palette::Index(std::int32_t color) const {
  const std::uint32_t rgb = ToRgb(color);
  std::size_t best = 0;
  long best_distance = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const long dr = static_cast<long>(entries_[i] >> 16) - static_cast<long>(rgb >> 16);
    const long dg = static_cast<long>(entries_[i] >> 8 & 0xFF) - static_cast<long>(rgb >> 8 & 0xFF);
    const long db = static_cast<long>(entries_[i] & 0xFF) - static_cast<long>(rgb & 0xFF);
    const long distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
    if (distance == 0) break;
  }
  return static_cast<std::uint16_t>(kFirstPaletteIndex + best);
}

// The book must have a style 0: it is marked as used at once, and its font becomes the first font
// record.
WorkbookTables::WorkbookTables(const Book& book)
    : book_(book),
      xf_of_style_(book.styles.size(), 0),
      format_of_code_(book.number_formats.size(), kUnset),
      sst_(book.texts) {
  // Style 0 leads the list so that it gets the first cell XF, kDefaultCellXf, even when no cell
  // has that style.
  std::vector<std::uint32_t> used{0};  // styles of cells and columns, in order of first use
  std::vector<bool> seen(book.styles.size());
  seen[0] = true;
  const auto use = [&](std::uint32_t style) {
    if (!seen[style]) {
      seen[style] = true;
      used.push_back(style);
    }
  };
  for (const Sheet& sheet : book.sheets) {
    // Only the start of a run counts: one over columns 250 to 300 is used, while one that starts
    // at 256 lies off the grid and must not take up a cell format.
    for (const ColumnRun& run : sheet.columns)
      if (run.first < kXlsMaxColumns) use(run.style);
    for (const Row& row : sheet.rows)
      for (const Cell& cell : row.cells) {
        use(cell.style);
        // Repeated texts are added too, since Add() also counts the references: three cells with
        // one text make a total of 3 and one entry. Empty texts get no entry.
        if (cell.kind == CellKind::kText && !book.texts.IsEmpty(cell.text)) sst_.Add(cell.text);
      }
  }

  std::vector<std::int32_t> colors;
  for (const std::uint32_t id : used) {
    const Style& style = book.styles.Get(id);
    // Automatic colours need no palette entry: a font then stores 0x7FFF and a fill stores 0.
    if (style.font.color != kAutomatic) colors.push_back(style.font.color);
    if (style.fill != kAutomatic) colors.push_back(style.fill);
  }
  palette_ = Palette(colors);

  // Styles that look alike in this format (colours that share a palette entry) share an XF.
  fonts_.push_back(FontOf(book.styles.Get(0).font));
  std::unordered_map<std::uint64_t, std::uint16_t> xf_of_look;
  for (const std::uint32_t id : used) {
    const XfLook look = LookOf(book.styles.Get(id));
    const auto [it, added] = xf_of_look.try_emplace(
        look.Key(), static_cast<std::uint16_t>(kDefaultCellXf + cell_xfs_.size()));
    // The number offered above is that of the next XF and is kept only for a new look; storing the
    // look right away keeps positions and numbers in step.
    if (added) cell_xfs_.push_back(look);
    xf_of_style_[id] = it->second;
  }
  // Checked after the loop so that the message can give the full count.
  if (cell_xfs_.size() > kXlsMaxCellFormats)
    Raise("The workbook uses " + Thousands(cell_xfs_.size()) +
          " different cell formats; the .xls format holds at most " +
          Thousands(kXlsMaxCellFormats) + ". Save it as .xlsx.");
}

XfLook WorkbookTables::LookOf(const Style& s) {
  XfLook look;
  look.font = FontIndex(s.font);
  look.format = FormatIndex(s.number_format);
  look.halign = s.halign;
  look.valign = s.valign;
  look.wrap = s.wrap;
  if (s.border_style == LineStyle::kContinuous) {
    // Indexed by the border weight, so the order here has to follow that enum.
    static constexpr std::uint8_t kLine[] = {7, 1, 2, 5};  // hair, thin, medium, thick
    look.line = kLine[static_cast<int>(s.border_weight)];
  }
  // A fill of 0 can stand for none because palette indices start at 8.
  if (s.fill != kAutomatic) look.fill = palette_.Index(s.fill);
  return look;
}

// Compares finished records, so two fonts whose colours fell on the same palette entry share one.
// Position 0 gives index 0 and later positions add 4: position 1 gives 5, position 2 gives 6.
std::uint16_t WorkbookTables::FontIndex(const FontStyle& font) {
  const FontRecord record = FontOf(font);
  auto it = std::find(fonts_.begin(), fonts_.end(), record);
  if (it == fonts_.end()) it = fonts_.insert(fonts_.end(), record);
  const auto n = static_cast<std::uint16_t>(it - fonts_.begin());
  return n == 0 ? 0 : static_cast<std::uint16_t>(n + 4);
}

std::uint16_t WorkbookTables::FormatIndex(std::uint32_t number_format) {
  // A reference into the table, so the assignments below also remember the result for the next
  // style with this format.
  std::uint16_t& index = format_of_code_[number_format];
  if (index != kUnset) return index;
  const std::string& code = book_.number_formats[number_format];
  for (const BuiltInFormat& f : kBuiltInFormats)
    if (f.code == code) return index = f.index;
  std::u16string wide = platform::Utf8ToWide(code);
  // Counted in UTF-16 units after the conversion, not in UTF-8 bytes: 200 Cyrillic letters take
  // 400 bytes and still fit.
  if (wide.size() > kMaxFormatLength)
    Raise("The number format \"" + code + "\" is longer than the 255 characters a format holds.");
  index = static_cast<std::uint16_t>(kFirstCustomFormat + custom_formats_.size());
  custom_formats_.push_back({index, std::move(wide)});
  return index;
}

// The size is stored in twentieths of a point, rounded and held between 20 and 8191: 10.5 points
// give 210, and 0.5 points are raised to 20, which is one point.
FontRecord WorkbookTables::FontOf(const FontStyle& font) const {
  return {font.bold, font.color == kAutomatic ? kAutomaticFontColor : palette_.Index(font.color),
          static_cast<std::uint16_t>(std::clamp(std::lround(font.size * 20), 20L, 8191L))};
}

}  // namespace sheets::xls
