#include "sheets/xlsx_library_writer.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/strings.h"

namespace sheets {
namespace {

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

void Check(lxw_error error) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(lxw_strerror(error));
}

// libxlsxwriter takes 0xRRGGBB and reads 0 as "no colour"; black has a value of its own.
lxw_color_t ToLxwColor(std::int32_t color) {
  const std::uint32_t rgb = ToRgb(color);
  return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

// One library format per style, made when a cell or column first uses the style. The default
// style has one too: a cell without a format would take its column's.
class Formats {
 public:
  Formats(lxw_workbook* workbook, const Book& book)
      : workbook_(workbook), book_(book), formats_(book.styles.size(), nullptr) {}

  lxw_format* Get(std::uint32_t style) {
    lxw_format*& format = formats_[style];
    if (!format) format = Make(book_.styles.Get(style));
    return format;
  }

 private:
  lxw_format* Make(const Style& style) {
    lxw_format* f = workbook_add_format(workbook_);
    if (!f) throw std::bad_alloc();
    if (style.font.bold) format_set_bold(f);
    if (style.font.color != kAutomatic) format_set_font_color(f, ToLxwColor(style.font.color));
    if (style.font.size != FontStyle{}.size) format_set_font_size(f, style.font.size);
    if (style.fill != kAutomatic) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, ToLxwColor(style.fill));
    }
    if (style.border_style == LineStyle::kContinuous) {
      static constexpr std::uint8_t kBorder[] = {LXW_BORDER_HAIR, LXW_BORDER_THIN,
                                                 LXW_BORDER_MEDIUM, LXW_BORDER_THICK};
      format_set_border(f, kBorder[static_cast<int>(style.border_weight)]);
    }
    if (style.number_format != 0)
      format_set_num_format(f, book_.number_formats[style.number_format].c_str());
    switch (style.halign) {
      case HAlign::kGeneral: break;
      case HAlign::kLeft: format_set_align(f, LXW_ALIGN_LEFT); break;
      case HAlign::kCenter: format_set_align(f, LXW_ALIGN_CENTER); break;
      case HAlign::kRight: format_set_align(f, LXW_ALIGN_RIGHT); break;
    }
    switch (style.valign) {
      case VAlign::kBottom: break;
      case VAlign::kCenter: format_set_align(f, LXW_ALIGN_VERTICAL_CENTER); break;
      case VAlign::kTop: format_set_align(f, LXW_ALIGN_VERTICAL_TOP); break;
    }
    if (style.wrap) format_set_text_wrap(f);
    return f;
  }

  lxw_workbook* workbook_;
  const Book& book_;
  std::vector<lxw_format*> formats_;
};

// The format's escape of one UTF-16 unit, "_xHHHH_": how a text holds what XML 1.0 cannot (NUL
// and the other control characters but tab, LF and CR, U+FFFE, U+FFFF, a lone surrogate). A CR
// goes to the library as it is: the library writes it as "_x000D_" itself (the package writer
// writes "&#13;"), which the readers that decode the escapes read as CR.
void AppendEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[7] = {
      '_', 'x', kHex[unit >> 12], kHex[unit >> 8 & 15], kHex[unit >> 4 & 15], kHex[unit & 15], '_'};
  out.append(escape, sizeof escape);
}

bool NeedsEscape(char16_t unit) {
  return (unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit >= 0xFFFE;
}

bool IsHex(char16_t c) { return c < 0x80 && platform::HexDigitValue(static_cast<char>(c)) >= 0; }

// Whether the text holds "_xHHHH_" from position `i` on, which a reader would take for an
// escape: its underscore is then written as an escape itself, "_x005F_".
bool StartsEscapeLike(const TextStore::View& text, std::size_t i) {
  if (i + 7 > text.length || text.At(i + 1) != u'x' || text.At(i + 6) != u'_') return false;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!IsHex(text.At(k))) return false;
  return true;
}

// A cell's text in UTF-8 into `out`, which is reused from cell to cell, with the format's escapes
// where the text holds what XML cannot carry or what would read as an escape; the library takes
// it as it is but for XML's own escapes (&, <, >).
void CellText(const TextStore& texts, std::uint32_t id, std::string& out) {
  const TextStore::View text = texts.GetView(id);
  out.clear();
  if (!text.wide) {
    for (std::size_t i = 0; i < text.length; ++i) {
      const auto byte = static_cast<unsigned char>(text.data[i]);
      if (NeedsEscape(byte) || (byte == '_' && StartsEscapeLike(text, i)))
        AppendEscape(out, byte);
      else
        out.append(platform::cp1251::kUtf8Forms.bytes[byte],
                   platform::cp1251::kUtf8Forms.length[byte]);
    }
    return;
  }
  for (std::size_t i = 0; i < text.length; ++i) {
    const char16_t unit = text.At(i);
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.length &&
                      text.At(i + 1) >= 0xDC00 && text.At(i + 1) < 0xE000;
    const bool lone_surrogate = !pair && unit >= 0xD800 && unit < 0xE000;
    if (NeedsEscape(unit) || lone_surrogate || (unit == u'_' && StartsEscapeLike(text, i))) {
      AppendEscape(out, unit);
    } else if (pair) {
      const char32_t code = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text.At(i + 1) - 0xDC00);
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(code, utf8));
      ++i;
    } else {
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(unit, utf8));
    }
  }
}

// `text` is scratch space for the cell's text.
void WriteCell(lxw_worksheet* sheet, lxw_row_t r, const Cell& cell, const Book& book,
               Formats& formats, std::string& text) {
  lxw_format* format = formats.Get(cell.style);
  const lxw_col_t c = cell.column;
  switch (cell.kind) {
    case CellKind::kText: {
      CellText(book.texts, cell.text, text);
      Check(text.empty() ? worksheet_write_blank(sheet, r, c, format)
                         : worksheet_write_string(sheet, r, c, text.c_str(), format));
      break;
    }
    case CellKind::kNumber:
      Check(worksheet_write_number(sheet, r, c, cell.number(), format));
      break;
    case CellKind::kBool: Check(worksheet_write_boolean(sheet, r, c, cell.boolean, format)); break;
    case CellKind::kErrorNA:
      Check(worksheet_write_formula_str(sheet, r, c, "=NA()", format, "#N/A"));
      break;
    case CellKind::kBlank: Check(worksheet_write_blank(sheet, r, c, format)); break;
  }
}

// The file keeps a width with the cell margin added (5 pixels, digits of 7), and holds at most 255
// characters of it: the widest a column can be given here is 1,780 pixels' worth.
constexpr double kMaxWidth = (255.0 * 7 - 5) / 7;

void WriteColumns(lxw_worksheet* worksheet, const Sheet& sheet, Formats& formats) {
  // The last column that holds anything; a run that reaches past it is written as two records,
  // the used columns and the rest.
  std::uint32_t used = 0;
  for (const Row& row : sheet.rows)
    if (!row.cells.empty()) used = std::max<std::uint32_t>(used, row.cells.back().column);
  for (const Rect& area : sheet.merged) used = std::max(used, area.last_column);

  for (const ColumnRun& run : sheet.columns) {
    if (!run.custom_width && run.style == 0) continue;
    const double width = std::min(run.custom_width ? run.width : LXW_DEF_COL_WIDTH, kMaxWidth);
    lxw_format* format = run.style != 0 ? formats.Get(run.style) : nullptr;
    if (run.first <= used && run.last > used) {
      Check(worksheet_set_column(worksheet, static_cast<lxw_col_t>(run.first),
                                 static_cast<lxw_col_t>(used), width, format));
      Check(worksheet_set_column(worksheet, static_cast<lxw_col_t>(used + 1),
                                 static_cast<lxw_col_t>(run.last), width, format));
    } else {
      Check(worksheet_set_column(worksheet, static_cast<lxw_col_t>(run.first),
                                 static_cast<lxw_col_t>(run.last), width, format));
    }
  }
  // A formatted column counts as used for the library, so a format over every column would make
  // the sheet's dimension (and the library's walk over each row) 16,384 columns wide. The
  // dimension is the cells' own; cells written later widen it again as they come.
  if (worksheet->dim_colmax > used) worksheet->dim_colmax = static_cast<lxw_col_t>(used);
}

constexpr double kPointsPerInch = 72;

// <pageMargins>, <pageSetup> and <headerFooter>: orientation, paper, margins and the footer.
void WritePageSetup(lxw_worksheet* worksheet, const PageSetup& page) {
  if (page.landscape)
    worksheet_set_landscape(worksheet);
  else
    worksheet_set_portrait(worksheet);
  worksheet_set_paper(worksheet, static_cast<std::uint8_t>(page.paper_size));
  worksheet_set_margins(worksheet, page.left_margin / kPointsPerInch,
                        page.right_margin / kPointsPerInch, page.top_margin / kPointsPerInch,
                        page.bottom_margin / kPointsPerInch);
  if (!page.center_footer.empty())
    Check(worksheet_set_footer(worksheet, ("&C" + page.center_footer).c_str()));
  // The library takes these margins only along with a header or footer text, and none of 0.
  worksheet->margin_header = page.header_margin / kPointsPerInch;
  worksheet->margin_footer = page.footer_margin / kPointsPerInch;
}

// The defined name _xlnm.Print_Titles of the sheet: its title rows.
void WritePrintTitles(lxw_worksheet* worksheet, const PageSetup& page) {
  if (page.HasTitleRows())
    Check(worksheet_repeat_rows(worksheet, page.title_first_row, page.title_last_row));
}

// The <pane> of <sheetView>: frozen panes only.
void WritePanes(lxw_worksheet* worksheet, const SheetView& view) {
  if (view.HasFrozenPanes())
    worksheet_freeze_panes(worksheet, view.split_rows, static_cast<lxw_col_t>(view.split_columns));
}

// <autoFilter ref> and the hidden defined name _xlnm._FilterDatabase over the same range.
void WriteAutofilter(lxw_worksheet* worksheet, const Sheet& sheet) {
  if (!sheet.has_autofilter) return;
  const Rect& a = sheet.autofilter;
  Check(worksheet_autofilter(worksheet, a.first_row, static_cast<lxw_col_t>(a.first_column),
                             a.last_row, static_cast<lxw_col_t>(a.last_column)));
}

void MergeRange(lxw_worksheet* worksheet, const Rect& area) {
  // The library has no one-cell merged area, and the format keeps none either.
  if (area.first_row == area.last_row && area.first_column == area.last_column) return;
  // Without a format the call records the area only and writes no cell, so the cells can be
  // written row by row as every other.
  Check(worksheet_merge_range(worksheet, area.first_row, static_cast<lxw_col_t>(area.first_column),
                              area.last_row, static_cast<lxw_col_t>(area.last_column), "",
                              nullptr));
}

lxw_worksheet* WriteSheet(lxw_workbook* workbook, const Book& book, const Sheet& sheet,
                          Formats& formats) {
  lxw_worksheet* worksheet = workbook_add_worksheet(workbook, sheet.name.c_str());
  if (!worksheet) throw std::runtime_error("the sheet name \"" + sheet.name + "\" is not accepted");
  WriteColumns(worksheet, sheet, formats);
  WritePageSetup(worksheet, sheet.page_setup);
  WritePrintTitles(worksheet, sheet.page_setup);
  WritePanes(worksheet, sheet.view);
  WriteAutofilter(worksheet, sheet);

  // Rows strictly in order, so that constant-memory mode can hand each one on when it is done;
  // merged areas are recorded when their first row comes.
  std::vector<Rect> merged = sheet.merged;
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Rect& a, const Rect& b) { return a.first_row < b.first_row; });
  std::size_t next_merge = 0;
  std::string text;
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const Row& row = sheet.rows[r];
    const auto row_index = static_cast<lxw_row_t>(r);
    if (row.custom_height) Check(worksheet_set_row(worksheet, row_index, row.height, nullptr));
    for (; next_merge < merged.size() && merged[next_merge].first_row == r; ++next_merge)
      MergeRange(worksheet, merged[next_merge]);
    for (const Cell& cell : row.cells) WriteCell(worksheet, row_index, cell, book, formats, text);
  }
  for (; next_merge < merged.size(); ++next_merge) MergeRange(worksheet, merged[next_merge]);
  return worksheet;
}

// In constant-memory mode a sheet's rows go to a temporary file whose writes the library does not
// check; a failed one would leave a cut sheet behind a successful save.
void CheckRowsWritten(lxw_worksheet* worksheet) {
  FILE* rows = worksheet->optimize_tmpfile;
  if (!rows) return;
  errno = 0;
  if (std::fflush(rows) != 0 || std::ferror(rows))
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "write");
}

// Whether the parts of the file may outgrow what a plain zip entry holds (4 GiB).
bool NeedsZip64(const Book& book) {
  std::uint64_t bytes = 0;
  for (const Sheet& sheet : book.sheets)
    for (const Row& row : sheet.rows)
      for (const Cell& cell : row.cells) {
        bytes += 64;  // the cell's markup
        if (cell.kind == CellKind::kText) bytes += 3 * book.texts.Length(cell.text);
      }
  return bytes > (std::uint64_t{3} << 30);
}

}  // namespace

void WriteXlsxWithLibrary(const Book& book, const std::string& path, const XlsxOptions& options) {
  std::string tmpdir = options.temp_folder;
  lxw_workbook_options lxw_options{};
  lxw_options.constant_memory = options.constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_options.tmpdir = tmpdir.empty() ? nullptr : tmpdir.data();
  lxw_options.use_zip64 = NeedsZip64(book) ? LXW_TRUE : LXW_FALSE;
  WorkbookPtr workbook(workbook_new_opt(path.c_str(), &lxw_options));
  if (!workbook) throw std::bad_alloc();

  Formats formats(workbook.get(), book);
  for (const Sheet& sheet : book.sheets)
    CheckRowsWritten(WriteSheet(workbook.get(), book, sheet, formats));

  errno = 0;
  const lxw_error error = workbook_close(workbook.release());
  const int cause = errno;
  if (error == LXW_NO_ERROR) return;
  switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      if (cause != 0) throw std::system_error(cause, std::generic_category(), lxw_strerror(error));
      break;
    default: break;
  }
  throw std::runtime_error(lxw_strerror(error));
}

}  // namespace sheets
