/*
 * Carries out the automation calls on a workbook's sheets, ranges, formats, page setup and window
 * by checking their arguments and then reading or changing the shared model. The objects keep no
 * cell data: each holds a counted reference to the workbook and, where it needs one, a sheet index
 * and a rectangle, so two objects on the same cells see each other's changes. A call starts with
 * BeginCall, checks what it was given, and only then asks the workbook for the model. Reads report
 * the first cell of a rectangle, while style changes go through Area::Apply to the whole of it.
 */
#include "sheets/sheet_objects.h"

#include <cmath>

#include "platform/cells.h"
#include "platform/exceptions.h"
#include "sheets/address.h"
#include "sheets/collection_item.h"
#include "sheets/errors.h"

namespace sheets {
namespace {

using platform::EOleException;
using platform::OleVariant;
using platform::WideString;
using Field = StyleChange::Field;

// Refusing negative numbers also keeps kAutomatic (-1) out, so a colour set through the automation
// is an explicit one and cannot be turned back to "not set".
void CheckColor(std::int32_t color) {
  if (color < 0 || color > 0xFFFFFF)
    Raise("Invalid colour " + std::to_string(color) + ": colours run from 0 to 16777215");
}

// A number within [low, high]; NaN is outside every range.
void CheckRange(double value, double low, double high, std::string_view what) {
  // The negated form matters: both comparisons are false for NaN, so it raises here, whereas
  // testing value < low || value > high would let it pass.
  if (!(value >= low && value <= high))
    Raise(std::string(what) + " must lie between " + std::to_string(static_cast<int>(low)) +
          " and " + std::to_string(static_cast<int>(high)));
}

// The automation constants of a property and the model's values for them.
template <typename E>
struct Constant {
  std::int32_t automation;
  E model;
};

constexpr Constant<LineWeight> kWeights[] = {{excel::xlHairline, LineWeight::kHairline},
                                             {excel::xlThin, LineWeight::kThin},
                                             {excel::xlMedium, LineWeight::kMedium},
                                             {excel::xlThick, LineWeight::kThick}};
constexpr Constant<sheets::LineStyle> kLineStyles[] = {
    {excel::xlContinuous, sheets::LineStyle::kContinuous},
    {excel::xlLineStyleNone, sheets::LineStyle::kNone}};
constexpr Constant<HAlign> kHorizontal[] = {{excel::xlGeneral, HAlign::kGeneral},
                                            {excel::xlLeft, HAlign::kLeft},
                                            {excel::xlCenter, HAlign::kCenter},
                                            {excel::xlRight, HAlign::kRight}};
constexpr Constant<VAlign> kVertical[] = {{excel::xlBottom, VAlign::kBottom},
                                          {excel::xlCenter, VAlign::kCenter},
                                          {excel::xlTop, VAlign::kTop}};

// The tables above list every value of their enums, so the search finds a match for each of them
// and the first entry is only the fallback that the function needs to return something.
template <typename E, std::size_t N>
std::int32_t ToAutomation(const Constant<E> (&table)[N], E value) {
  for (const auto& c : table)
    if (c.model == value) return c.automation;
  return table[0].automation;
}

// The model's value of an automation constant as a style change of `field`; other constants
// raise, naming `what`.
template <typename E, std::size_t N>
StyleChange FromAutomation(const Constant<E> (&table)[N], std::int32_t constant, Field field,
                           std::string_view what) {
  for (const auto& c : table)
    if (c.automation == constant) return StyleChange{field, static_cast<std::int64_t>(c.model)};
  Raise("Invalid " + std::string(what) + " " + std::to_string(constant));
}

// The workbook, the sheet and the rectangle that a range and its font, fill and borders address.
// Members of those objects call BeginCall first, then reach the model through Read or Edit.
class Area {
 public:
  // `sheet` is an index into the book's sheets and is not checked here; the caller passes one that
  // exists and a rectangle inside the grid.
  Area(ComPtr<WorkbookObject> book, std::uint32_t sheet, const Rect& rect)
      : book_(std::move(book)), sheet_(sheet), rect_(rect) {}

  const Rect& rect() const { return rect_; }
  const ComPtr<WorkbookObject>& book() const { return book_; }
  std::uint32_t sheet_index() const { return sheet_; }

  const OpenBook& Read() const { return book_->Read(); }
  OpenBook& Edit() const { return book_->Edit(); }
  OpenBook& EditCells() const { return book_->EditCells(); }
  void Check() const { book_->CheckOpen(); }
  // The sheet is looked up by its index at each call, so an Area that a caller keeps for long
  // holds no reference into the vector of sheets, which could move.
  const Sheet& SheetOf(const OpenBook& open) const { return open.book.sheets[sheet_]; }
  Sheet& SheetOf(OpenBook& open) const { return open.book.sheets[sheet_]; }

  // The style of the first cell, which reading a property reports.
  Style FirstStyle() const {
    const OpenBook& open = Read();
    return open.book.styles.Get(StyleAt(SheetOf(open), rect_.first_row, rect_.first_column));
  }

  // Takes the open book from the caller, for a change that had to use the book first:
  // SetNumberFormat needs the index of its format before it can make the change.
  void Apply(OpenBook& open, const StyleChange& change) const {
    StyleMapper map(open.styles, change);
    ApplyStyle(SheetOf(open), rect_, map);
  }
  // A style changes no text: the texts being stored need not be waited for.
  void Apply(const StyleChange& change) const { Apply(EditCells(), change); }

 private:
  ComPtr<WorkbookObject> book_;
  std::uint32_t sheet_;
  Rect rect_;
};

// Holds its own copy of the range's Area, and with it a reference to the workbook, so a font stays
// usable after the range it came from is released. Each setter changes one field and leaves the
// rest of every cell's style as it was.
class FontObject final : public platform::ComObject<excel::Font> {
 public:
  explicit FontObject(Area area) : area_(std::move(area)) {}

  bool Bold() override {
    BeginCall();
    return area_.FirstStyle().font.bold;
  }
  void SetBold(bool bold) override {
    BeginCall();
    area_.Apply({Field::kBold, bold});
  }
  // An automatic colour reads as black, as it shows.
  std::int32_t Color() override {
    BeginCall();
    const std::int32_t color = area_.FirstStyle().font.color;
    // Reading does not tell automatic from explicit black. Writing the value back does make a
    // difference: 0 is then stored as explicit black.
    return color == kAutomatic ? 0 : color;
  }
  void SetColor(std::int32_t color) override {
    BeginCall();
    CheckColor(color);
    area_.Apply({Field::kFontColor, color});
  }
  double Size() override {
    BeginCall();
    return area_.FirstStyle().font.size;
  }
  void SetSize(double points) override {
    BeginCall();
    CheckRange(points, 1, 409, "A font size");
    // A size may have a fraction, such as 10.5, so it goes through FontSize and not through the
    // braced whole number that the other fields use.
    area_.Apply(StyleChange::FontSize(points));
  }

 private:
  Area area_;
};

class InteriorObject final : public platform::ComObject<excel::Interior> {
 public:
  explicit InteriorObject(Area area) : area_(std::move(area)) {}

  // No fill reads as white, as it shows.
  std::int32_t Color() override {
    BeginCall();
    const std::int32_t fill = area_.FirstStyle().fill;
    // A cell without fill and one filled with white both read 0xFFFFFF; setting that value stores
    // a real white fill, which is a different style.
    return fill == kAutomatic ? 0xFFFFFF : fill;
  }
  void SetColor(std::int32_t color) override {
    BeginCall();
    CheckColor(color);
    area_.Apply({Field::kFill, color});
  }

 private:
  Area area_;
};

// Weight and line style are separate fields of a style. Setting a weight alone leaves a border
// style of kNone as it is, and the weight is kept in the style beside it.
class BordersObject final : public platform::ComObject<excel::Borders> {
 public:
  explicit BordersObject(Area area) : area_(std::move(area)) {}

  std::int32_t Weight() override {
    BeginCall();
    return ToAutomation(kWeights, area_.FirstStyle().border_weight);
  }
  void SetWeight(std::int32_t weight) override {
    BeginCall();
    area_.Apply(FromAutomation(kWeights, weight, Field::kBorderWeight, "border weight"));
  }
  std::int32_t LineStyle() override {
    BeginCall();
    return ToAutomation(kLineStyles, area_.FirstStyle().border_style);
  }
  void SetLineStyle(std::int32_t style) override {
    BeginCall();
    area_.Apply(FromAutomation(kLineStyles, style, Field::kBorderLine, "border line style"));
  }

 private:
  Area area_;
};

// Raises for what no cell can hold: arrays within arrays, numbers that are not finite.
void CheckCellValue(const OleVariant& value) {
  // SetValue2 takes an array apart before it checks the items, so the arrays that meet this test
  // are those inside another array.
  if (value.type() == OleVariant::Type::kArray) throw EOleException("Type mismatch"_cp);
  // Only doubles need the test, as an integer is finite by its type.
  if (value.type() == OleVariant::Type::kDouble && !std::isfinite(value.AsDouble()))
    throw EOleException("A cell cannot hold an infinite or undefined number"_cp);
}

// TellIfCut tests texts against the first constant; the platform has its own for the same limit,
// and the two have to stay one number.
static_assert(kMaxTextLength == platform::kMaxCellText);

// Tells the host of a text longer than its cell (at 0-based `row` and `column`) holds, which the
// store has cut: nothing else would say that the workbook lacks its end.
void TellIfCut(std::size_t length, std::uint32_t id, const TextStore& texts, std::uint32_t row,
               std::uint32_t column) {
  // `length` is the length before storing, while the store knows what it kept, so the text must be
  // in the store by now. Positions are told 1-based: row 0, column 2 goes out as 1 and 3.
  if (length <= kMaxTextLength) return;
  platform::TellCellTextCut(static_cast<std::int32_t>(row + 1),
                            static_cast<std::int32_t>(column + 1), length, texts.Length(id));
}

// A checked value as a cell holds it; a text is stored in `texts`.
CellValue ToCellValue(const OleVariant& value, TextStore& texts) {
  CellValue cell;
  switch (value.type()) {
    case OleVariant::Type::kEmpty:
    case OleVariant::Type::kNull:
    // These leave the cell blank, which for SetValue means clearing the cells that exist. An array
    // does not get this far when CheckCellValue has run first, as the callers see to.
    case OleVariant::Type::kArray: break;
    case OleVariant::Type::kBool:
      cell.kind = CellKind::kBool;
      cell.boolean = value.AsBool();
      break;
    case OleVariant::Type::kInteger:
    // The model has one kind of number, so an integer is widened to a double and reads back as
    // one.
    case OleVariant::Type::kDouble:
      cell.kind = CellKind::kNumber;
      cell.number = value.AsDouble();
      break;
    case OleVariant::Type::kString:
      cell.kind = CellKind::kText;
      cell.text = texts.Add(value.AsString());
      break;
  }
  return cell;
}

// Reads look at the first cell, column or row of the rectangle even when the others differ.
// Several members share their name with a function of the namespace that does the work; they call
// it as sheets::Name, since the bare name would find the member itself.
class RangeObject final : public platform::ComObject<excel::Range> {
 public:
  explicit RangeObject(Area area) : area_(std::move(area)) {}

  // The variant has no error type: a cell holding #N/A reads as empty.
  OleVariant Value2() override {
    BeginCall();
    const OpenBook& open = area_.Read();
    const Rect& r = area_.rect();
    const CellValue v = ValueAt(area_.SheetOf(open), r.first_row, r.first_column);
    switch (v.kind) {
      case CellKind::kText: return OleVariant(open.book.texts.Get(v.text));
      case CellKind::kNumber: return OleVariant(v.number);
      case CellKind::kBool: return OleVariant(v.boolean);
      case CellKind::kBlank:
      case CellKind::kErrorNA: break;
    }
    // Blank cells and #N/A both end here, with a variant that holds nothing.
    return OleVariant();
  }

  void SetValue2(const OleVariant& value) override {
    BeginCall();
    const Rect& r = area_.rect();
    if (value.type() != OleVariant::Type::kArray) {
      // Checked before the workbook is asked for its model, so a refused value changes no cell.
      CheckCellValue(value);
      if (value.type() != OleVariant::Type::kString) {
        // No text: nothing to wait for.
        OpenBook& open = area_.EditCells();
        SetValue(area_.SheetOf(open), r, ToCellValue(value, open.book.texts));
        return;
      }
      if (value.AsString().size() <= kMaxTextLength) {
        OpenBook& open = area_.EditCells();
        // When there is a pipeline, the text is handed to it and its id comes back at once in
        // cell.text, which SetValue then writes to the cells. The rows given are those that will
        // show the text. Without a pipeline the code falls through to the path for long texts.
        if (TextPipeline* ahead = open.TextAhead()) {
          CellValue cell;
          cell.kind = CellKind::kText;
          const std::u16string_view text = value.AsString();
          ahead->Add(open.book, {&text, 1}, area_.sheet_index(), r.first_row, r.last_row,
                     &cell.text);
          SetValue(area_.SheetOf(open), r, cell);
          return;
        }
      }
      // Reached by a text too long for a cell, or by any text when there is no pipeline. The text
      // is stored here and now, because TellIfCut has to ask the store how much of it was kept.
      OpenBook& open = area_.Edit();
      const CellValue cell = ToCellValue(value, open.book.texts);
      TellIfCut(value.AsString().size(), cell.text, open.book.texts, r.first_row, r.first_column);
      SetValue(area_.SheetOf(open), r, cell);
      return;
    }
    const auto& items = value.AsArray().items;
    // The number of items that have a column: five items for a range three columns wide give 3,
    // and the last two are neither checked nor stored. Two items for the same range give 2, and
    // SetRowValues fills the third cell.
    const std::size_t used =
        std::min<std::size_t>(items.size(), r.last_column - r.first_column + 1);
    // The whole row is checked before anything is stored, so one bad item leaves the row as it was
    // and no texts without a cell behind.
    for (std::size_t i = 0; i < used; ++i) CheckCellValue(items[i]);
    OpenBook& cells = area_.EditCells();
    // The row's texts go into the store together (see TextStore::AddAll), or to the thread that
    // stores them while the next rows are written when none is too long for a cell (a text cut
    // is told with its length in the store).
    auto& texts = cells.row_texts;
    // These vectors belong to the open book and are used again for each row, which saves
    // allocating them anew; whatever the row before left in them must be cleared first.
    texts.clear();
    bool cut = false;
    for (std::size_t i = 0; i < used; ++i)
      if (items[i].type() == OleVariant::Type::kString) {
        texts.push_back(items[i].AsString());
        cut |= texts.back().size() > kMaxTextLength;
      }
    // Sized before either way of storing starts, since both write the ids through the bare pointer
    // to its data, one for each text and in the same order.
    cells.row_text_ids.resize(texts.size());
    TextPipeline* ahead = cut ? nullptr : cells.TextAhead();
    if (ahead)
      ahead->Add(cells.book, texts, area_.sheet_index(), r.first_row, r.first_row,
                 cells.row_text_ids.data());
    // With a pipeline the book at hand is enough. Otherwise the texts are added by this thread,
    // which needs Edit, the call that waits for texts still being stored.
    OpenBook& open = ahead ? cells : area_.Edit();
    if (!ahead) open.book.texts.AddAll(texts, open.row_text_ids.data());
    auto& values = open.row_values;
    values.clear();
    // `i` counts items and `t` only the texts among them. For the items 5, "a", "b" the ids 0 and
    // 1 of row_text_ids belong to items 1 and 2, so `t` moves on only after a text.
    for (std::size_t i = 0, t = 0; i < used; ++i) {
      if (items[i].type() != OleVariant::Type::kString) {
        // Texts took the other way, so this call does not add to the store, which the pipeline may
        // be filling meanwhile.
        values.push_back(ToCellValue(items[i], open.book.texts));
        continue;
      }
      CellValue& text = values.emplace_back();
      text.kind = CellKind::kText;
      text.text = open.row_text_ids[t];
      if (!ahead)
        TellIfCut(texts[t].size(), text.text, open.book.texts, r.first_row,
                  r.first_column + static_cast<std::uint32_t>(i));
      ++t;
    }
    SetRowValues(area_.SheetOf(open), r.first_row, r.first_column, r.last_column, values);
  }

  WideString NumberFormat() override {
    BeginCall();
    const std::uint32_t id = area_.FirstStyle().number_format;
    // A style holds only the index of its format; the code itself is looked up in the book's list,
    // where index 0 is "General".
    return platform::Utf8ToWide(area_.Read().book.number_formats[id]);
  }
  void SetNumberFormat(const WideString& format) override {
    BeginCall();
    const std::string code = platform::WideToUtf8(format);
    OpenBook& open = area_.Edit();
    // The code is turned into its index first, because a style change carries a number and not a
    // text.
    area_.Apply(open, {Field::kNumberFormat, open.FormatId(code)});
  }

  double ColumnWidth() override {
    BeginCall();
    // The width of the whole run that holds the first column; further columns of the range may
    // have other widths.
    return ColumnAt(area_.SheetOf(area_.Read()), area_.rect().first_column).width;
  }
  void SetColumnWidth(double width) override {
    BeginCall();
    CheckRange(width, 0, kMaxColumnWidth, "A column width");
    const Rect& r = area_.rect();
    sheets::SetColumnWidth(area_.SheetOf(area_.Edit()), r.first_column, r.last_column, width);
  }

  double RowHeight() override {
    BeginCall();
    return RowHeightAt(area_.SheetOf(area_.Read()), area_.rect().first_row);
  }
  void SetRowHeight(double points) override {
    BeginCall();
    const Rect& r = area_.rect();
    if (points > kMaxRowHeight) {
      // The height fails, as in the application; but there a row of wrapped text has already
      // grown with its text, as far as a row can, while the text was written. The height asked
      // for says that the text needs more, so such a row gets the most a row holds.
      const OpenBook& read = area_.Read();
      // Looked up through Read, so that a range without such rows is not edited at all. The result
      // is a list of its own and stays valid when Edit is called next.
      const std::vector<std::uint32_t> rows =
          WrappedRowsOfNoHeight(area_.SheetOf(read), read.book.texts, read.book.styles, r);
      if (!rows.empty()) {
        Sheet& sheet = area_.SheetOf(area_.Edit());
        for (const std::uint32_t row : rows) sheets::SetRowHeight(sheet, row, row, kMaxRowHeight);
      }
    }
    // Asking for 500 points raises here, after the wrapped rows have been set to 409, and they
    // keep that height. NaN skips the block above, since its comparison is false, and is refused
    // here too.
    CheckRange(points, 0, kMaxRowHeight, "A row height");
    sheets::SetRowHeight(area_.SheetOf(area_.EditCells()), r.first_row, r.last_row, points);
  }

  std::int32_t HorizontalAlignment() override {
    BeginCall();
    return ToAutomation(kHorizontal, area_.FirstStyle().halign);
  }
  void SetHorizontalAlignment(std::int32_t alignment) override {
    BeginCall();
    area_.Apply(FromAutomation(kHorizontal, alignment, Field::kHAlign, "horizontal alignment"));
  }

  std::int32_t VerticalAlignment() override {
    BeginCall();
    return ToAutomation(kVertical, area_.FirstStyle().valign);
  }
  void SetVerticalAlignment(std::int32_t alignment) override {
    BeginCall();
    area_.Apply(FromAutomation(kVertical, alignment, Field::kVAlign, "vertical alignment"));
  }

  bool WrapText() override {
    BeginCall();
    return area_.FirstStyle().wrap;
  }
  void SetWrapText(bool wrap) override {
    BeginCall();
    area_.Apply({Field::kWrap, wrap});
  }

  ComPtr<excel::Range> EntireColumn() override {
    BeginCall();
    // Nothing below reaches the workbook, so without this call a range could be made without the
    // check that other members get from reading or editing.
    area_.Check();
    const Rect& r = area_.rect();
    // Keeps the columns and takes every row: B2:C5 becomes rows 0 to 1048575 of columns 1 and 2,
    // the shape AutoFit asks for.
    return MakeRange(Rect{0, r.first_column, kMaxRows - 1, r.last_column});
  }

  void Merge(bool across) override {
    BeginCall();
    const Rect& r = area_.rect();
    Sheet& sheet = area_.SheetOf(area_.Edit());
    if (!across) {
      sheets::Merge(sheet, r);
      return;
    }
    // One merged area for each row: B2:D4 becomes B2:D2, B3:D3 and B4:D4, and each keeps the value
    // of its own first cell.
    for (std::uint32_t row = r.first_row; row <= r.last_row; ++row)
      sheets::Merge(sheet, Rect{row, r.first_column, row, r.last_column});
  }

  OleVariant AutoFit() override {
    BeginCall();
    const Rect& r = area_.rect();
    // AutoFitColumns is given columns and no rows, so a range of some rows would be fitted to
    // texts outside it; it is refused instead.
    if (!CoversAllRows(r))
      throw EOleException("AutoFit fits whole columns: use EntireColumn or Columns"_cp);
    OpenBook& open = area_.Edit();
    AutoFitColumns(area_.SheetOf(open), open.book.texts, open.book.styles, r.first_column,
                   r.last_column);
    return OleVariant(true);
  }

  ComPtr<excel::Font> Font() override {
    BeginCall();
    area_.Check();
    return platform::MakeComObject<FontObject>(area_);
  }
  ComPtr<excel::Interior> Interior() override {
    BeginCall();
    area_.Check();
    return platform::MakeComObject<InteriorObject>(area_);
  }
  ComPtr<excel::Borders> Borders() override {
    BeginCall();
    area_.Check();
    return platform::MakeComObject<BordersObject>(area_);
  }

  OleVariant AutoFilter() override {
    BeginCall();
    Sheet& sheet = area_.SheetOf(area_.Edit());
    // Each call switches the filter over, so a second one takes it away, whichever range of the
    // sheet it comes from. The rectangle stored below counts only while the flag is true.
    sheet.has_autofilter = !sheet.has_autofilter;
    sheet.autofilter = area_.rect();
    return OleVariant(true);
  }

 private:
  ComPtr<excel::Range> MakeRange(const Rect& rect) const {
    return platform::MakeComObject<RangeObject>(Area(area_.book(), area_.sheet_index(), rect));
  }

  Area area_;
};

// Margins lie between the paper's edge and at most 20 inches in.
constexpr double kMaxMargin = 1440;
// A header or footer holds at most this many characters, its section codes included.
constexpr std::size_t kMaxHeaderFooter = 255;

// Getters go through Get, which begins the call for them. Setters begin it themselves, then check,
// and call Edit last, so a refused value leaves the page setup untouched.
class PageSetupObject final : public platform::ComObject<excel::PageSetup> {
 public:
  PageSetupObject(ComPtr<WorkbookObject> book, std::uint32_t sheet)
      : book_(std::move(book)), sheet_(sheet) {}

  std::int32_t Orientation() override {
    return Get().landscape ? excel::xlLandscape : excel::xlPortrait;
  }
  void SetOrientation(std::int32_t orientation) override {
    BeginCall();
    if (orientation != excel::xlPortrait && orientation != excel::xlLandscape)
      Raise("Invalid orientation " + std::to_string(orientation));
    Edit().landscape = orientation == excel::xlLandscape;
  }
  std::int32_t PaperSize() override { return Get().paper_size; }
  void SetPaperSize(std::int32_t paper) override {
    BeginCall();
    // Only the bounds are checked: every whole number from 1 to 41 is stored as given.
    CheckRange(paper, 1, 41, "A paper size");
    Edit().paper_size = paper;
  }
  double LeftMargin() override { return Get().left_margin; }
  void SetLeftMargin(double points) override { SetMargin(&sheets::PageSetup::left_margin, points); }
  double RightMargin() override { return Get().right_margin; }
  void SetRightMargin(double points) override {
    SetMargin(&sheets::PageSetup::right_margin, points);
  }
  double TopMargin() override { return Get().top_margin; }
  void SetTopMargin(double points) override { SetMargin(&sheets::PageSetup::top_margin, points); }
  double BottomMargin() override { return Get().bottom_margin; }
  void SetBottomMargin(double points) override {
    SetMargin(&sheets::PageSetup::bottom_margin, points);
  }
  double HeaderMargin() override { return Get().header_margin; }
  void SetHeaderMargin(double points) override {
    SetMargin(&sheets::PageSetup::header_margin, points);
  }
  double FooterMargin() override { return Get().footer_margin; }
  void SetFooterMargin(double points) override {
    SetMargin(&sheets::PageSetup::footer_margin, points);
  }

  WideString PrintTitleRows() override {
    const sheets::PageSetup& page = Get();
    if (!page.HasTitleRows()) return {};
    // The model counts rows from 0 and the text from 1, so first and last row 2 read as "$3:$3", a
    // form that SetPrintTitleRows takes back.
    return platform::Utf8ToWide("$" + std::to_string(page.title_first_row + 1) + ":$" +
                                std::to_string(page.title_last_row + 1));
  }
  // Whole rows ("$3:$3", "3:4"); an empty text takes the title rows away.
  void SetPrintTitleRows(const WideString& rows) override {
    BeginCall();
    if (rows.empty()) {
      sheets::PageSetup& page = Edit();
      // First after last is how the model says that there are no title rows; 1 and 0 are also its
      // defaults, and HasTitleRows is false for them.
      page.title_first_row = 1;
      page.title_last_row = 0;
      return;
    }
    const Rect r = ParseReference(rows);
    // A reference to whole rows comes back with columns 0 to 16383. "A1:B2" ends at column 1 and
    // is refused before the page is changed.
    if (r.first_column != 0 || r.last_column != kMaxColumns - 1)
      Raise("Print titles are whole rows, such as $3:$3");
    sheets::PageSetup& page = Edit();
    page.title_first_row = r.first_row;
    page.title_last_row = r.last_row;
  }

  WideString CenterFooter() override { return platform::Utf8ToWide(Get().center_footer); }
  void SetCenterFooter(const WideString& text) override {
    BeginCall();
    // The limit is counted on the wide text, before it becomes UTF-8: 253 characters and the two
    // of the code make 255 and pass, 254 do not.
    if (text.size() + 2 > kMaxHeaderFooter)  // "&C" comes before it in the files
      Raise("A footer holds at most " + std::to_string(kMaxHeaderFooter - 2) + " characters");
    Edit().center_footer = platform::WideToUtf8(text);
  }

 private:
  const sheets::PageSetup& Get() {
    BeginCall();
    return book_->Read().book.sheets[sheet_].page_setup;
  }
  sheets::PageSetup& Edit() { return book_->Edit().book.sheets[sheet_].page_setup; }
  // The member pointer says which of the six margins to set, so that they share one check and one
  // limit: 1440 points, at 72 to the inch, are 20 inches.
  void SetMargin(double sheets::PageSetup::*margin, double points) {
    BeginCall();
    CheckRange(points, 0, kMaxMargin, "A margin");
    Edit().*margin = points;
  }

  ComPtr<WorkbookObject> book_;
  std::uint32_t sheet_;
};

// Refers to its sheet by position, not by name. The last range read is remembered in this object
// alone; another object for the same sheet starts with nothing remembered.
class WorksheetObject final : public platform::ComObject<excel::Worksheet> {
 public:
  WorksheetObject(ComPtr<WorkbookObject> book, std::uint32_t sheet)
      : book_(std::move(book)), sheet_(sheet) {}

  WideString Name() override {
    BeginCall();
    return platform::Utf8ToWide(book_->Read().book.sheets[sheet_].name);
  }

  ComPtr<excel::Range> Range(const WideString& cell1, const WideString& cell2) override {
    BeginCall();
    // Needed on its own, as a remembered reference is answered without touching the workbook.
    book_->CheckOpen();
    // A caller that formats a row asks for the same range for each property in turn.
    if (cell1.empty() || cell1 != last_cell1_ || cell2 != last_cell2_) {
      Rect rect = ParseReference(cell1);
      // Two references give the smallest rectangle around both, in whatever order they come: "B3"
      // and "A5" make A3:B5.
      if (!cell2.empty()) rect = BoundingRect(rect, ParseReference(cell2));
      // Remembered only after both references were read. One that raises leaves the former texts
      // and rectangle in place, which still belong together.
      last_cell1_ = cell1;
      last_cell2_ = cell2;
      last_rect_ = rect;
    }
    return platform::MakeComObject<RangeObject>(Area(book_, sheet_, last_rect_));
  }

  ComPtr<excel::Range> Columns() override {
    BeginCall();
    book_->Read();
    // The whole grid, so that AutoFit, which wants all rows, accepts it as it is.
    return platform::MakeComObject<RangeObject>(
        Area(book_, sheet_, Rect{0, 0, kMaxRows - 1, kMaxColumns - 1}));
  }

  ComPtr<excel::PageSetup> PageSetup() override {
    BeginCall();
    book_->Read();
    return platform::MakeComObject<PageSetupObject>(book_, sheet_);
  }

 private:
  ComPtr<WorkbookObject> book_;
  std::uint32_t sheet_;
  // The references Range read last and their rectangle; an empty first one is never valid.
  WideString last_cell1_, last_cell2_;
  Rect last_rect_{};
};

class WorksheetsObject final : public platform::ComObject<excel::Worksheets> {
 public:
  explicit WorksheetsObject(ComPtr<WorkbookObject> book) : book_(std::move(book)) {}

  std::int32_t Count() override {
    BeginCall();
    return static_cast<std::int32_t>(book_->Read().book.sheets.size());
  }

  // By 1-based position, or by name in any letter case.
  ComPtr<excel::Worksheet> Item(const OleVariant& index) override {
    BeginCall();
    const auto& sheets = book_->Read().book.sheets;
    // Gives a 0-based position for either kind of index; the function passed in lets it compare
    // names without knowing what a sheet is.
    const std::size_t i = ItemPosition(
        index, sheets.size(), [&](std::size_t k) -> const std::string& { return sheets[k].name; });
    return platform::MakeComObject<WorksheetObject>(book_, static_cast<std::uint32_t>(i));
  }

 private:
  ComPtr<WorkbookObject> book_;
};

// The window shows the workbook's first sheet, its active one: the engine's workbooks are made
// with one sheet and no member activates another.
class WindowObject final : public platform::ComObject<excel::Window> {
 public:
  explicit WindowObject(ComPtr<WorkbookObject> book) : book_(std::move(book)) {}

  std::int32_t SplitRow() override { return static_cast<std::int32_t>(Get().split_rows); }
  void SetSplitRow(std::int32_t rows) override {
    BeginCall();
    // The highest split is one less than the number of rows, so at least one row stays below it; 0
    // means no split.
    CheckRange(rows, 0, kMaxRows - 1, "A split row");
    Edit().split_rows = static_cast<std::uint32_t>(rows);
  }
  std::int32_t SplitColumn() override { return static_cast<std::int32_t>(Get().split_columns); }
  void SetSplitColumn(std::int32_t columns) override {
    BeginCall();
    CheckRange(columns, 0, kMaxColumns - 1, "A split column");
    Edit().split_columns = static_cast<std::uint32_t>(columns);
  }
  bool FreezePanes() override { return Get().frozen; }
  void SetFreezePanes(bool freeze) override {
    BeginCall();
    // The flag is stored apart from the split, so the two may be set in either order; panes count
    // as frozen once the flag is on and a row or column split is above 0.
    Edit().frozen = freeze;
  }

 private:
  const SheetView& Get() {
    BeginCall();
    return book_->Read().book.sheets[0].view;
  }
  SheetView& Edit() { return book_->Edit().book.sheets[0].view; }

  ComPtr<WorkbookObject> book_;
};

}  // namespace

// The window has no state of its own: the split lives in the sheet's view, so windows made by
// separate calls for one workbook show and change the same one.
ComPtr<excel::Window> MakeWindow(ComPtr<WorkbookObject> book) {
  return platform::MakeComObject<WindowObject>(std::move(book));
}

ComPtr<excel::Worksheets> MakeWorksheets(ComPtr<WorkbookObject> book) {
  return platform::MakeComObject<WorksheetsObject>(std::move(book));
}

}  // namespace sheets
