// The workbook as the spreadsheet application holds it in memory: sheets of rows of cells, each
// cell with a value and an interned style, column and row settings, merged areas. The automation
// objects change it; the file writers read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "sheets/text_store.h"

namespace sheets {

// Grid of the modern format.
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;

// Colour integers as the automation gives them: 0x00BBGGRR. kAutomatic is "not set".
inline constexpr std::int32_t kAutomatic = -1;

// A colour integer as the file formats write it, 0xRRGGBB.
constexpr std::uint32_t ToRgb(std::int32_t color) {
  const auto c = static_cast<std::uint32_t>(color);
  return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
}

enum class HAlign : std::uint8_t { kGeneral, kLeft, kCenter, kRight };
enum class VAlign : std::uint8_t { kBottom, kCenter, kTop };
// The line of a cell's edges; every edge of a cell has the same line.
enum class LineStyle : std::uint8_t { kNone, kContinuous };
enum class LineWeight : std::uint8_t { kHairline, kThin, kMedium, kThick };

struct FontStyle {
  bool bold = false;
  std::int32_t color = kAutomatic;  // explicit black is 0, not kAutomatic
  double size = 11;                 // points
  friend bool operator==(const FontStyle&, const FontStyle&) = default;
};

// Everything about a cell but its value.
struct Style {
  FontStyle font;
  std::int32_t fill = kAutomatic;  // solid fill colour, or none
  LineStyle border_style = LineStyle::kNone;
  LineWeight border_weight = LineWeight::kThin;
  std::uint32_t number_format = 0;  // index into Book::number_formats; 0 is "General"
  HAlign halign = HAlign::kGeneral;
  VAlign valign = VAlign::kBottom;
  bool wrap = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct StyleHash {
  std::size_t operator()(const Style& s) const noexcept;
};

// The most distinct styles a book holds (a cell keeps its style's id in 15 bits); the formats
// hold fewer still (.xls about 4,000, .xlsx 64,000).
inline constexpr std::size_t kMaxStyles = std::size_t{1} << 15;

// Interned styles: equal styles share one id. Id 0 is the default style.
class StyleTable {
 public:
  StyleTable();
  // The id of `style`, interned when new; raises the automation error when the table holds
  // kMaxStyles already.
  std::uint32_t Intern(const Style& style);
  const Style& Get(std::uint32_t id) const { return styles_[id]; }
  std::size_t size() const { return styles_.size(); }

 private:
  std::vector<Style> styles_;
  std::unordered_map<Style, std::uint32_t, StyleHash> ids_;
};

enum class CellKind : std::uint8_t { kBlank, kText, kNumber, kBool, kErrorNA };

// A cell is 12 bytes, as a register holds ten of them a document: its column, style and kind
// share one word and its value lies beside it. The number is kept as its bytes, so that the
// cell aligns to 4 (a double member would align it to 8 and make it 16 bytes).
struct Cell {
  std::uint32_t column : 14;  // 0-based
  std::uint32_t style : 15 = 0;
  CellKind kind : 3 = CellKind::kBlank;
  union {
    std::uint32_t text;                          // TextStore id for kText
    bool boolean;                                // kBool
    unsigned char number_bytes[sizeof(double)];  // kNumber, through number() and set_number()
  };
  Cell() : column(0), number_bytes{} {}
  double number() const {
    double value;
    std::memcpy(&value, number_bytes, sizeof value);
    return value;
  }
  void set_number(double value) { std::memcpy(number_bytes, &value, sizeof value); }
};
static_assert(sizeof(Cell) == 12);
static_assert(kMaxColumns <= 1u << 14);

struct Row {
  double height = 0;  // points; used when custom_height
  bool custom_height = false;
  std::vector<Cell> cells;  // sorted by column, one per column at most
};

// Settings of a run of columns.
struct ColumnRun {
  std::uint32_t first;  // 0-based, inclusive
  std::uint32_t last;
  double width;  // characters
  bool custom_width;
  std::uint32_t style;  // the style new cells of these columns start with
};

struct Rect {
  std::uint32_t first_row, first_column, last_row, last_column;  // 0-based, inclusive
};

// Default column width in characters, and default row height in points.
inline constexpr double kDefaultColumnWidth = 8.43;
inline constexpr double kDefaultRowHeight = 15;

// How a sheet is printed. The defaults are the application's for a new sheet: A4 portrait, and
// its normal margins (0.7" left and right, 0.75" top and bottom, 0.3" to header and footer).
struct PageSetup {
  bool landscape = false;
  std::int32_t paper_size = 9;  // the automation's paper constants; 9 is A4
  double left_margin = 50.4;    // points
  double right_margin = 50.4;
  double top_margin = 54;
  double bottom_margin = 54;
  double header_margin = 21.6;
  double footer_margin = 21.6;
  // Rows repeated at the top of every page, 0-based and inclusive; none when first > last.
  std::uint32_t title_first_row = 1;
  std::uint32_t title_last_row = 0;
  std::string center_footer;  // UTF-8, with the page fields &P and &N
  bool HasTitleRows() const { return title_first_row <= title_last_row; }
};

// What the sheet's window shows: the split before `split_rows` rows and `split_columns` columns,
// frozen or not. Only a frozen split is kept in the files.
struct SheetView {
  std::uint32_t split_rows = 0;
  std::uint32_t split_columns = 0;
  bool frozen = false;
  bool HasFrozenPanes() const { return frozen && (split_rows > 0 || split_columns > 0); }
};

struct Sheet {
  std::string name;                // UTF-8
  std::vector<Row> rows;           // index = 0-based row; rows past the end are empty
  std::vector<ColumnRun> columns;  // sorted, disjoint, covering 0 .. kMaxColumns - 1
  std::vector<Rect> merged;
  PageSetup page_setup;
  SheetView view;
  // The filter's range, its first row the captions; none when `has_autofilter` is false.
  bool has_autofilter = false;
  Rect autofilter{};
};

struct Book {
  StyleTable styles;
  TextStore texts;
  std::vector<std::string> number_formats{"General"};  // UTF-8 format codes
  std::vector<Sheet> sheets;
};

}  // namespace sheets
