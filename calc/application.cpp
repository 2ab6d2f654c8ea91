#include "calc/application.h"

#include <com/sun/star/awt/FontWeight.hpp>
#include <com/sun/star/awt/XTopWindow2.hpp>
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/frame/XTitle.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/lang/XMultiServiceFactory.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XDatabaseRange.hpp>
#include <com/sun/star/sheet/XHeaderFooterContent.hpp>
#include <com/sun/star/sheet/XPrintAreas.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/sheet/XUnnamedDatabaseRanges.hpp>
#include <com/sun/star/sheet/XViewFreezable.hpp>
#include <com/sun/star/sheet/XViewSplitable.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/table/BorderLine2.hpp>
#include <com/sun/star/table/BorderLineStyle.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/CellVertJustify2.hpp>
#include <com/sun/star/table/TableBorder2.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XCellRange.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/table/XTableRows.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/text/XTextContent.hpp>
#include <com/sun/star/util/CloseVetoException.hpp>
#include <com/sun/star/util/XCloseBroadcaster.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XMergeable.hpp>
#include <com/sun/star/util/XModifiable.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <cppuhelper/implbase1.hxx>
#include <osl/file.hxx>
#include <rtl/ustring.hxx>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "calc/office.h"
#include "platform/cells.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

namespace calc {
namespace {

using css::uno::Any;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using platform::ComPtr;
using platform::EOleException;
using platform::OleVariant;
using platform::WideString;
using rtl::OUString;

// The surface measures a column in characters of the standard font's digit, Calc in 1/100 mm.
// One character is 2.24 mm: the width of "0" in Calc's default font (Liberation Sans 10), as
// Calc's own Excel export converts its widths back into characters.
constexpr double kHundredthMmPerCharacter = 224.0;
constexpr const char kStandardFont[] = "Calibri";
constexpr float kStandardFontSize = 11;
constexpr double kHundredthMmPerPoint = 2540.0 / 72.0;
// Past this many cells one value for every cell of a range is refused rather than sent as an
// array of that size over the bridge.
constexpr sal_Int64 kMaxFilledCells = 1 << 20;

OUString Ou(const WideString& s) {
  return OUString(reinterpret_cast<const sal_Unicode*>(s.data()), static_cast<sal_Int32>(s.size()));
}
WideString Wide(const OUString& s) {
  return WideString(reinterpret_cast<const char16_t*>(s.getStr()),
                    static_cast<std::size_t>(s.getLength()));
}
OUString FromUtf8(const std::string& s) {
  return OUString(s.data(), static_cast<sal_Int32>(s.size()), RTL_TEXTENCODING_UTF8);
}
std::string Utf8(const OUString& s) {
  return rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8).getStr();
}

// The surface's colour (red in the low byte) as Calc's (red in the high byte), and back.
sal_Int32 CalcColor(std::int32_t c) {
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
std::int32_t SurfaceColor(sal_Int32 c) { return CalcColor(c); }

sal_Int32 HundredthMm(double value, double per_unit) {
  return static_cast<sal_Int32>(std::lround(value * per_unit));
}

css::beans::PropertyValue Property(const char* name, const Any& value) {
  css::beans::PropertyValue p;
  p.Name = OUString::createFromAscii(name);
  p.Value = value;
  return p;
}

// --- Calls into the office -----------------------------------------------------------------------

class ApplicationObject;
ApplicationObject* g_running = nullptr;
// Set from the office's threads when a user close was vetoed and waits for delivery.
std::atomic<bool> g_close_pending{false};

void BeginCall();
void OfficeGone();

// Runs one call of the surface: pending user closes are delivered first, and the office's
// refusal becomes the surface's automation error, with the office's own message.
template <typename F>
auto Forward(F&& call) -> decltype(call()) {
  BeginCall();
  try {
    return call();
  } catch (const css::lang::DisposedException& e) {
    // A closed workbook's objects are disposed too; only the bridge's end is the office's.
    if (e.Message.indexOf("URP bridge") < 0) throw EOleException("The workbook is closed"_cp);
    OfficeGone();
    throw EOleException(
        platform::Utf8ToAnsi("LibreOffice is no longer running: " + Utf8(e.Message)));
  } catch (const css::uno::Exception& e) {
    const std::string message = Utf8(e.Message);
    throw EOleException(
        platform::Utf8ToAnsi(message.empty() ? "LibreOffice refused the call" : message));
  }
}

// --- The user's close ----------------------------------------------------------------------------

// What the office's threads and docreg's thread share about one workbook.
struct CloseState {
  std::mutex mutex;
  bool listening = false;  // a sink is connected: a user's close waits for it
  bool own_close = false;  // the close in progress is the surface's own
  bool pending = false;    // a user's close was held back and waits for delivery
  bool closed = false;
};

// Holds back a user's close of the workbook while the surface has sinks on it: the close is
// vetoed here, on the office's thread, and delivered as BeforeClose on docreg's thread at the
// next call, where the handler can save and close the workbook itself.
class CloseListener final : public cppu::WeakImplHelper1<css::util::XCloseListener> {
 public:
  explicit CloseListener(std::shared_ptr<CloseState> state) : state_(std::move(state)) {}

  void SAL_CALL queryClosing(const css::lang::EventObject&, sal_Bool) override {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->own_close || !state_->listening) return;
    state_->pending = true;
    g_close_pending = true;
    throw css::util::CloseVetoException("docreg saves the workbook before it closes", {});
  }
  void SAL_CALL notifyClosing(const css::lang::EventObject&) override {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  void SAL_CALL disposing(const css::lang::EventObject&) override {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

 private:
  std::shared_ptr<CloseState> state_;
};

// --- Workbook ------------------------------------------------------------------------------------

class WorkbookObject final : public platform::ComObject<excel::Workbook> {
 public:
  WorkbookObject(const Reference<css::frame::XModel>& model, bool ours)
      : model_(model), ours_(ours), state_(std::make_shared<CloseState>()) {}
  ~WorkbookObject() override {
    if (listener_.is()) RemoveListener();
  }

  const Reference<css::frame::XModel>& model() const { return model_; }
  bool ours() const { return ours_; }
  bool closed() {
    const std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  bool TakePending() {
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->pending, false);
  }

  WideString Name() override {
    return Forward([&] {
      const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
      if (!storable->hasLocation())
        return Wide(Reference<css::frame::XTitle>(model_, UNO_QUERY_THROW)->getTitle());
      return Wide(FromUtf8(std::filesystem::path(Path(storable)).filename().string()));
    });
  }
  WideString FullName(excel::Lcid) override {
    return Forward([&] {
      const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
      if (!storable->hasLocation())
        return Wide(Reference<css::frame::XTitle>(model_, UNO_QUERY_THROW)->getTitle());
      return Wide(FromUtf8(Path(storable)));
    });
  }
  bool Saved(excel::Lcid) override {
    return Forward(
        [&] { return !Reference<css::util::XModifiable>(model_, UNO_QUERY_THROW)->isModified(); });
  }

  ComPtr<excel::Worksheets> Worksheets() override;

  void SaveAs(const WideString& filename, std::int32_t, excel::Lcid) override {
    Forward([&] {
      std::error_code ec;
      const std::filesystem::path path =
          std::filesystem::absolute(platform::WideToUtf8(filename), ec);
      OUString url;
      if (ec || osl::FileBase::getFileURLFromSystemPath(FromUtf8(path.string()), url) !=
                    osl::FileBase::E_None)
        throw EOleException(
            platform::Utf8ToAnsi("Not a file name: " + platform::WideToUtf8(filename)));
      std::string ext = path.extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const char* filter = ext == ".xlsx" ? "Calc MS Excel 2007 XML" : "MS Excel 97";
      const css::beans::PropertyValue props[] = {
          Property("FilterName", Any(OUString::createFromAscii(filter))),
          Property("Overwrite", Any(true))};
      const Sequence<css::beans::PropertyValue> args(props, 2);
      Office::Get().NoteSaved(path.string());
      Reference<css::frame::XStorable>(model_, UNO_QUERY_THROW)->storeAsURL(url, args);
    });
  }

  void Save(excel::Lcid) override {
    Forward([&] {
      const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
      if (!storable->hasLocation())
        throw EOleException("The workbook has never been saved under a file name"_cp);
      storable->store();
    });
  }

  void Close(bool save_changes, excel::Lcid) override {
    Forward([&] {
      if (save_changes) {
        const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
        if (storable->hasLocation() &&
            Reference<css::util::XModifiable>(model_, UNO_QUERY_THROW)->isModified())
          storable->store();
      }
      CloseNow();
    });
  }

  std::uint32_t Advise(const ComPtr<excel::WorkbookEvents>& sink) override {
    return Forward([&] {
      if (!sink) throw EOleException("No event sink"_cp);
      if (closed()) throw EOleException("The workbook is closed"_cp);
      if (!listener_.is()) {
        listener_ = new CloseListener(state_);
        Reference<css::util::XCloseBroadcaster>(model_, UNO_QUERY_THROW)
            ->addCloseListener(listener_);
      }
      {
        const std::lock_guard lock(state_->mutex);
        state_->listening = true;
      }
      sinks_.push_back({++next_cookie_, sink});
      return next_cookie_;
    });
  }

  void Unadvise(std::uint32_t cookie) override {
    const auto it = std::find_if(sinks_.begin(), sinks_.end(),
                                 [cookie](const auto& s) { return s.first == cookie; });
    if (it == sinks_.end()) throw EOleException("Unknown event connection"_cp);
    sinks_.erase(it);
    if (!sinks_.empty()) return;
    {
      const std::lock_guard lock(state_->mutex);
      state_->listening = false;
    }
    RemoveListener();
  }

  // A user's close that was held back: BeforeClose to every sink on this thread; unless one of
  // them cancels or has closed the workbook, it closes as the user asked, without saving (with
  // alerts off nobody is asked, and a close never writes a file that nobody asked for).
  void DeliverUserClose() {
    const ComPtr<WorkbookObject> self(this);
    excel::WordBool cancel = 0;
    const auto sinks = sinks_;
    for (const auto& [cookie, sink] : sinks) sink->BeforeClose(cancel);
    if (cancel || closed()) return;
    try {
      CloseNow();
    } catch (const css::uno::Exception&) {
      // The office itself may refuse now (a modal dialog is up): the workbook stays open.
    }
  }

  // The number format key of `format` in this workbook, added when the workbook lacks it.
  sal_Int32 FormatKey(const WideString& format) {
    if (const auto it = format_keys_.find(format); it != format_keys_.end()) return it->second;
    const Reference<css::util::XNumberFormats> formats =
        Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
    const css::lang::Locale locale;
    sal_Int32 key = formats->queryKey(Ou(format), locale, false);
    if (key < 0) key = formats->addNew(Ou(format), locale);
    format_keys_[format] = key;
    return key;
  }
  WideString FormatText(sal_Int32 key) {
    const Reference<css::util::XNumberFormats> formats =
        Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
    OUString text;
    formats->getByKey(key)->getPropertyValue("FormatString") >>= text;
    return Wide(text);
  }

  Reference<css::awt::XWindow> Window() {
    const Reference<css::frame::XController> controller = model_->getCurrentController();
    if (!controller.is()) return {};
    const Reference<css::frame::XFrame> frame = controller->getFrame();
    return frame.is() ? frame->getContainerWindow() : Reference<css::awt::XWindow>();
  }

  std::int32_t split_row = 0;
  std::int32_t split_column = 0;

 private:
  static std::string Path(const Reference<css::frame::XStorable>& storable) {
    OUString path;
    osl::FileBase::getSystemPathFromFileURL(storable->getLocation(), path);
    return Utf8(path);
  }

  void CloseNow();

  void RemoveListener() {
    const Reference<css::util::XCloseListener> listener = listener_;
    listener_.clear();
    try {
      Reference<css::util::XCloseBroadcaster>(model_, UNO_QUERY_THROW)
          ->removeCloseListener(listener);
    } catch (const css::uno::Exception&) {
      // Closed already, or the office is gone: there is nothing left to listen to.
    }
  }

  Reference<css::frame::XModel> model_;
  bool ours_;
  std::shared_ptr<CloseState> state_;
  Reference<css::util::XCloseListener> listener_;
  std::vector<std::pair<std::uint32_t, ComPtr<excel::WorkbookEvents>>> sinks_;
  std::uint32_t next_cookie_ = 0;
  std::map<WideString, sal_Int32> format_keys_;
};

// --- Ranges --------------------------------------------------------------------------------------

struct RangeRef {
  ComPtr<WorkbookObject> book;
  Reference<css::sheet::XSpreadsheet> sheet;
  Reference<css::table::XCellRange> range;
};

class RangeObject;

class FontObject final : public platform::ComObject<excel::Font> {
 public:
  explicit FontObject(const Reference<css::beans::XPropertySet>& props) : props_(props) {}
  bool Bold() override {
    return Forward([&] {
      float weight = 0;
      props_->getPropertyValue("CharWeight") >>= weight;
      return weight > css::awt::FontWeight::NORMAL;
    });
  }
  void SetBold(bool bold) override {
    Forward([&] {
      props_->setPropertyValue(
          "CharWeight", Any(bold ? css::awt::FontWeight::BOLD : css::awt::FontWeight::NORMAL));
    });
  }
  std::int32_t Color() override {
    return Forward([&] {
      sal_Int32 color = 0;
      props_->getPropertyValue("CharColor") >>= color;
      return color < 0 ? 0 : SurfaceColor(color);  // "automatic" is black
    });
  }
  void SetColor(std::int32_t color) override {
    Forward([&] { props_->setPropertyValue("CharColor", Any(CalcColor(color))); });
  }
  double Size() override {
    return Forward([&] {
      float size = 0;
      props_->getPropertyValue("CharHeight") >>= size;
      return static_cast<double>(size);
    });
  }
  void SetSize(double points) override {
    Forward([&] { props_->setPropertyValue("CharHeight", Any(static_cast<float>(points))); });
  }

 private:
  Reference<css::beans::XPropertySet> props_;
};

class InteriorObject final : public platform::ComObject<excel::Interior> {
 public:
  explicit InteriorObject(const Reference<css::beans::XPropertySet>& props) : props_(props) {}
  std::int32_t Color() override {
    return Forward([&] {
      sal_Int32 color = 0;
      props_->getPropertyValue("CellBackColor") >>= color;
      return color < 0 ? 0xFFFFFF : SurfaceColor(color);  // no fill shows white
    });
  }
  void SetColor(std::int32_t color) override {
    Forward([&] {
      props_->setPropertyValue("IsCellBackgroundTransparent", Any(false));
      props_->setPropertyValue("CellBackColor", Any(CalcColor(color)));
    });
  }

 private:
  Reference<css::beans::XPropertySet> props_;
};

// Excel's border weights as Calc's line widths in 1/100 mm; Calc's Excel export maps them back.
sal_Int16 LineWidth(std::int32_t weight) {
  switch (weight) {
    case excel::xlHairline: return 2;
    case excel::xlThin: return 26;  // 0.75 pt
    case excel::xlMedium: return 62;
    case excel::xlThick: return 88;
  }
  throw EOleException(platform::Utf8ToAnsi("Invalid border weight " + std::to_string(weight)));
}

class BordersObject final : public platform::ComObject<excel::Borders> {
 public:
  explicit BordersObject(const Reference<css::beans::XPropertySet>& props) : props_(props) {}
  std::int32_t Weight() override {
    return Forward([&] {
      const css::table::BorderLine2 line = Current().TopLine;
      if (line.LineWidth <= 2) return std::int32_t{excel::xlHairline};
      if (line.LineWidth <= 40) return std::int32_t{excel::xlThin};
      if (line.LineWidth <= 70) return std::int32_t{excel::xlMedium};
      return std::int32_t{excel::xlThick};
    });
  }
  void SetWeight(std::int32_t weight) override {
    Forward([&] {
      const sal_Int16 width = LineWidth(weight);
      Apply([&](css::table::BorderLine2& line) {
        if (line.LineWidth == 0 || line.LineStyle == css::table::BorderLineStyle::NONE)
          line.LineStyle = css::table::BorderLineStyle::SOLID;
        line.LineWidth = width;
        line.OuterLineWidth = width;
      });
    });
  }
  std::int32_t LineStyle() override {
    return Forward([&] {
      const css::table::BorderLine2 line = Current().TopLine;
      return line.LineWidth == 0 || line.LineStyle == css::table::BorderLineStyle::NONE
                 ? std::int32_t{excel::xlLineStyleNone}
                 : std::int32_t{excel::xlContinuous};
    });
  }
  void SetLineStyle(std::int32_t style) override {
    Forward([&] {
      if (style == excel::xlLineStyleNone) {
        Apply([](css::table::BorderLine2& line) { line = css::table::BorderLine2(); });
      } else if (style == excel::xlContinuous) {
        Apply([](css::table::BorderLine2& line) {
          line.LineStyle = css::table::BorderLineStyle::SOLID;
          if (line.LineWidth == 0) line.LineWidth = line.OuterLineWidth = LineWidth(excel::xlThin);
        });
      } else {
        throw EOleException(
            platform::Utf8ToAnsi("Unsupported line style " + std::to_string(style)));
      }
    });
  }

 private:
  css::table::TableBorder2 Current() {
    css::table::TableBorder2 border;
    props_->getPropertyValue("TableBorder2") >>= border;
    return border;
  }
  // Every edge, those between the cells included.
  template <typename F>
  void Apply(F&& change) {
    css::table::TableBorder2 border = Current();
    for (css::table::BorderLine2* line :
         {&border.TopLine, &border.BottomLine, &border.LeftLine, &border.RightLine,
          &border.HorizontalLine, &border.VerticalLine})
      change(*line);
    border.IsTopLineValid = border.IsBottomLineValid = border.IsLeftLineValid =
        border.IsRightLineValid = border.IsHorizontalLineValid = border.IsVerticalLineValid = true;
    props_->setPropertyValue("TableBorder2", Any(border));
  }

  Reference<css::beans::XPropertySet> props_;
};

Any CellValue(const OleVariant& v) {
  switch (v.type()) {
    case OleVariant::Type::kEmpty:
    case OleVariant::Type::kNull: return Any();
    case OleVariant::Type::kBool: return Any(v.AsBool() ? 1.0 : 0.0);
    case OleVariant::Type::kInteger:
    case OleVariant::Type::kDouble: return Any(v.AsDouble());
    case OleVariant::Type::kString: return Any(Ou(v.AsString()));
    case OleVariant::Type::kArray: break;
  }
  throw EOleException("Type mismatch"_cp);
}

// Tells the host of the texts among `values` (from the first cell of `a` on) that are longer than
// a cell of the saved workbook holds: the office keeps them whole in its sheet, but writes their
// first 32,767 characters into an .xls or .xlsx file, as docreg's own engine keeps them.
void TellLongTexts(const css::table::CellRangeAddress& a, std::span<const OleVariant> values) {
  for (std::size_t c = 0; c < values.size(); ++c)
    if (values[c].type() == OleVariant::Type::kString &&
        values[c].AsString().size() > platform::kMaxCellText)
      platform::TellCellTextCut(a.StartRow + 1, a.StartColumn + 1 + static_cast<std::int32_t>(c),
                                values[c].AsString().size(), platform::kMaxCellText);
}

class RangeObject final : public platform::ComObject<excel::Range> {
 public:
  explicit RangeObject(RangeRef ref) : ref_(std::move(ref)) {}

  OleVariant Value2() override {
    return Forward([&] {
      const Reference<css::sheet::XCellRangeData> first(
          ref_.range->getCellRangeByPosition(0, 0, 0, 0), UNO_QUERY_THROW);
      const Any value = first->getDataArray()[0][0];
      double number = 0;
      OUString text;
      if (value >>= number) return OleVariant(number);
      if (value >>= text) return OleVariant(Wide(text));
      return OleVariant();
    });
  }

  void SetValue2(const OleVariant& value) override {
    Forward([&] {
      const css::table::CellRangeAddress a = Address();
      const sal_Int32 rows = a.EndRow - a.StartRow + 1;
      const sal_Int32 columns = a.EndColumn - a.StartColumn + 1;
      if (static_cast<sal_Int64>(rows) * columns > kMaxFilledCells)
        throw EOleException("The range is too large to fill with one value"_cp);
      const bool is_array = value.type() == OleVariant::Type::kArray;
      const std::vector<OleVariant>* items = is_array ? &value.AsArray().items : nullptr;
      const Any single = is_array ? Any() : CellValue(value);
      // A merged range is one cell: the value goes to its first, as in a cell of its own.
      if (!is_array &&
          Reference<css::util::XMergeable>(ref_.range, UNO_QUERY_THROW)->getIsMerged()) {
        const Sequence<Any> first(&single, 1);
        Reference<css::sheet::XCellRangeData>(ref_.range->getCellRangeByPosition(0, 0, 0, 0),
                                              UNO_QUERY_THROW)
            ->setDataArray(Sequence<Sequence<Any>>(&first, 1));
        TellLongTexts(a, std::span(&value, 1));
        return;
      }
      Sequence<Any> row(columns);
      for (sal_Int32 c = 0; c < columns; ++c)
        row.getArray()[c] = !is_array ? single
                            : static_cast<std::size_t>(c) < items->size()
                                ? CellValue((*items)[static_cast<std::size_t>(c)])
                                : Any();
      Sequence<Sequence<Any>> data(rows);
      for (sal_Int32 r = 0; r < rows; ++r) data.getArray()[r] = row;
      Reference<css::sheet::XCellRangeData>(ref_.range, UNO_QUERY_THROW)->setDataArray(data);
      TellLongTexts(a, is_array ? std::span(*items) : std::span(&value, 1));
      // Cells beyond the array's end hold the error #N/A, as the surface says.
      if (is_array)
        for (sal_Int32 r = 0; r < rows; ++r)
          for (sal_Int32 c = static_cast<sal_Int32>(items->size()); c < columns; ++c)
            ref_.range->getCellByPosition(c, r)->setFormula("=NA()");
    });
  }

  WideString NumberFormat() override {
    return Forward([&] {
      sal_Int32 key = 0;
      Props()->getPropertyValue("NumberFormat") >>= key;
      return ref_.book->FormatText(key);
    });
  }
  void SetNumberFormat(const WideString& format) override {
    Forward([&] { Props()->setPropertyValue("NumberFormat", Any(ref_.book->FormatKey(format))); });
  }

  double ColumnWidth() override {
    return Forward([&] {
      sal_Int32 width = 0;
      Reference<css::beans::XPropertySet>(Columns()->getByIndex(0), UNO_QUERY_THROW)
          ->getPropertyValue("Width") >>= width;
      return width / kHundredthMmPerCharacter;
    });
  }
  void SetColumnWidth(double width) override {
    Forward([&] {
      if (width < 0 || width > 255)
        throw EOleException("Unable to set the ColumnWidth property of the Range class"_cp);
      Reference<css::beans::XPropertySet>(Columns(), UNO_QUERY_THROW)
          ->setPropertyValue("Width", Any(HundredthMm(width, kHundredthMmPerCharacter)));
    });
  }
  double RowHeight() override {
    return Forward([&] {
      sal_Int32 height = 0;
      Reference<css::beans::XPropertySet>(Rows()->getByIndex(0), UNO_QUERY_THROW)
          ->getPropertyValue("Height") >>= height;
      return height / kHundredthMmPerPoint;
    });
  }
  void SetRowHeight(double points) override {
    Forward([&] {
      if (points < 0 || points > 409)
        throw EOleException("Unable to set the RowHeight property of the Range class"_cp);
      Reference<css::beans::XPropertySet>(Rows(), UNO_QUERY_THROW)
          ->setPropertyValue("Height", Any(HundredthMm(points, kHundredthMmPerPoint)));
    });
  }

  std::int32_t HorizontalAlignment() override {
    return Forward([&] {
      css::table::CellHoriJustify j = css::table::CellHoriJustify_STANDARD;
      Props()->getPropertyValue("HoriJustify") >>= j;
      switch (j) {
        case css::table::CellHoriJustify_LEFT: return std::int32_t{excel::xlLeft};
        case css::table::CellHoriJustify_CENTER: return std::int32_t{excel::xlCenter};
        case css::table::CellHoriJustify_RIGHT: return std::int32_t{excel::xlRight};
        default: return std::int32_t{excel::xlGeneral};
      }
    });
  }
  void SetHorizontalAlignment(std::int32_t alignment) override {
    Forward([&] {
      css::table::CellHoriJustify j;
      switch (alignment) {
        case excel::xlGeneral: j = css::table::CellHoriJustify_STANDARD; break;
        case excel::xlLeft: j = css::table::CellHoriJustify_LEFT; break;
        case excel::xlCenter: j = css::table::CellHoriJustify_CENTER; break;
        case excel::xlRight: j = css::table::CellHoriJustify_RIGHT; break;
        default:
          throw EOleException(
              platform::Utf8ToAnsi("Invalid horizontal alignment " + std::to_string(alignment)));
      }
      Props()->setPropertyValue("HoriJustify", Any(j));
    });
  }
  std::int32_t VerticalAlignment() override {
    return Forward([&] {
      sal_Int32 j = 0;
      Props()->getPropertyValue("VertJustify") >>= j;
      switch (j) {
        case css::table::CellVertJustify2::TOP: return std::int32_t{excel::xlTop};
        case css::table::CellVertJustify2::CENTER: return std::int32_t{excel::xlCenter};
        default: return std::int32_t{excel::xlBottom};
      }
    });
  }
  void SetVerticalAlignment(std::int32_t alignment) override {
    Forward([&] {
      sal_Int32 j;
      switch (alignment) {
        case excel::xlTop: j = css::table::CellVertJustify2::TOP; break;
        case excel::xlCenter: j = css::table::CellVertJustify2::CENTER; break;
        case excel::xlBottom: j = css::table::CellVertJustify2::BOTTOM; break;
        default:
          throw EOleException(
              platform::Utf8ToAnsi("Invalid vertical alignment " + std::to_string(alignment)));
      }
      Props()->setPropertyValue("VertJustify", Any(j));
    });
  }

  bool WrapText() override {
    return Forward([&] {
      bool wrap = false;
      Props()->getPropertyValue("IsTextWrapped") >>= wrap;
      return wrap;
    });
  }
  void SetWrapText(bool wrap) override {
    Forward([&] { Props()->setPropertyValue("IsTextWrapped", Any(wrap)); });
  }

  ComPtr<excel::Range> EntireColumn() override {
    return Forward([&] {
      const css::table::CellRangeAddress a = Address();
      const sal_Int32 last_row = Reference<css::table::XColumnRowRange>(ref_.sheet, UNO_QUERY_THROW)
                                     ->getRows()
                                     ->getCount() -
                                 1;
      return ComPtr<excel::Range>(platform::MakeComObject<RangeObject>(
          RangeRef{ref_.book, ref_.sheet,
                   ref_.sheet->getCellRangeByPosition(a.StartColumn, 0, a.EndColumn, last_row)}));
    });
  }

  void Merge(bool across) override {
    Forward([&] {
      if (!across) {
        Reference<css::util::XMergeable>(ref_.range, UNO_QUERY_THROW)->merge(true);
        return;
      }
      const css::table::CellRangeAddress a = Address();
      for (sal_Int32 r = 0; r <= a.EndRow - a.StartRow; ++r)
        Reference<css::util::XMergeable>(
            ref_.range->getCellRangeByPosition(0, r, a.EndColumn - a.StartColumn, r),
            UNO_QUERY_THROW)
            ->merge(true);
    });
  }

  // Calc's optimal width, measured with its own fonts.
  OleVariant AutoFit() override {
    return Forward([&] {
      Reference<css::beans::XPropertySet>(Columns(), UNO_QUERY_THROW)
          ->setPropertyValue("OptimalWidth", Any(true));
      return OleVariant(true);
    });
  }

  ComPtr<excel::Font> Font() override {
    return Forward(
        [&] { return ComPtr<excel::Font>(platform::MakeComObject<FontObject>(Props())); });
  }
  ComPtr<excel::Interior> Interior() override {
    return Forward(
        [&] { return ComPtr<excel::Interior>(platform::MakeComObject<InteriorObject>(Props())); });
  }
  ComPtr<excel::Borders> Borders() override {
    return Forward(
        [&] { return ComPtr<excel::Borders>(platform::MakeComObject<BordersObject>(Props())); });
  }

  // The sheet's one filter is Calc's unnamed database range of the sheet, which its Excel export
  // writes as the sheet's filter.
  OleVariant AutoFilter() override {
    return Forward([&] {
      const css::table::CellRangeAddress a = Address();
      const Reference<css::beans::XPropertySet> doc(ref_.book->model(), UNO_QUERY_THROW);
      const Reference<css::sheet::XUnnamedDatabaseRanges> ranges(
          doc->getPropertyValue("UnnamedDatabaseRanges"), UNO_QUERY_THROW);
      if (ranges->hasByTable(a.Sheet)) {
        const Reference<css::beans::XPropertySet> existing(ranges->getByTable(a.Sheet),
                                                           UNO_QUERY_THROW);
        bool on = false;
        existing->getPropertyValue("AutoFilter") >>= on;
        if (on) {
          existing->setPropertyValue("AutoFilter", Any(false));
          return OleVariant(true);
        }
      }
      ranges->setByTable(a);
      Reference<css::beans::XPropertySet>(ranges->getByTable(a.Sheet), UNO_QUERY_THROW)
          ->setPropertyValue("AutoFilter", Any(true));
      return OleVariant(true);
    });
  }

 private:
  Reference<css::beans::XPropertySet> Props() {
    if (!props_.is()) props_.set(ref_.range, UNO_QUERY_THROW);
    return props_;
  }
  css::table::CellRangeAddress Address() {
    return Reference<css::sheet::XCellRangeAddressable>(ref_.range, UNO_QUERY_THROW)
        ->getRangeAddress();
  }
  Reference<css::table::XTableColumns> Columns() {
    return Reference<css::table::XColumnRowRange>(ref_.range, UNO_QUERY_THROW)->getColumns();
  }
  Reference<css::table::XTableRows> Rows() {
    return Reference<css::table::XColumnRowRange>(ref_.range, UNO_QUERY_THROW)->getRows();
  }

  RangeRef ref_;
  Reference<css::beans::XPropertySet> props_;
};

// --- Page setup ----------------------------------------------------------------------------------

// The sheet's page style. Excel's bottom margin reaches to the table and its footer margin to the
// footer; Calc's bottom margin reaches to the footer, whose height (with its spacing) lies between
// the two. The header works alike at the top.
class PageSetupObject final : public platform::ComObject<excel::PageSetup> {
 public:
  PageSetupObject(ComPtr<WorkbookObject> book, const Reference<css::sheet::XSpreadsheet>& sheet)
      : book_(std::move(book)), sheet_(sheet) {
    OUString name;
    Reference<css::beans::XPropertySet>(sheet_, UNO_QUERY_THROW)->getPropertyValue("PageStyle") >>=
        name;
    const Reference<css::container::XNameAccess> styles(
        Reference<css::style::XStyleFamiliesSupplier>(book_->model(), UNO_QUERY_THROW)
            ->getStyleFamilies()
            ->getByName("PageStyles"),
        UNO_QUERY_THROW);
    style_.set(styles->getByName(name), UNO_QUERY_THROW);
    top_ = Get("TopMargin") + (GetBool("HeaderIsOn") ? Get("HeaderHeight") : 0);
    header_ = GetBool("HeaderIsOn") ? Get("TopMargin") : 0.3 * 72;
    bottom_ = Get("BottomMargin") + (GetBool("FooterIsOn") ? Get("FooterHeight") : 0);
    footer_ = GetBool("FooterIsOn") ? Get("BottomMargin") : 0.3 * 72;
  }

  std::int32_t Orientation() override {
    return Forward([&] {
      return std::int32_t{GetBool("IsLandscape") ? excel::xlLandscape : excel::xlPortrait};
    });
  }
  void SetOrientation(std::int32_t orientation) override {
    Forward([&] {
      if (orientation != excel::xlPortrait && orientation != excel::xlLandscape)
        throw EOleException("Unable to set the Orientation property of the PageSetup class"_cp);
      const bool landscape = orientation == excel::xlLandscape;
      css::awt::Size size;
      style_->getPropertyValue("Size") >>= size;
      if ((size.Width > size.Height) != landscape) std::swap(size.Width, size.Height);
      style_->setPropertyValue("IsLandscape", Any(landscape));
      style_->setPropertyValue("Size", Any(size));
    });
  }
  std::int32_t PaperSize() override {
    return Forward([&] {
      css::awt::Size size;
      style_->getPropertyValue("Size") >>= size;
      const sal_Int32 small = std::min(size.Width, size.Height);
      const sal_Int32 large = std::max(size.Width, size.Height);
      if (std::abs(small - 21000) < 100 && std::abs(large - 29700) < 100)
        return std::int32_t{excel::xlPaperA4};
      if (std::abs(small - 21590) < 100 && std::abs(large - 27940) < 100)
        return std::int32_t{excel::xlPaperLetter};
      return std::int32_t{0};
    });
  }
  void SetPaperSize(std::int32_t paper) override {
    Forward([&] {
      css::awt::Size size;
      if (paper == excel::xlPaperA4)
        size = {21000, 29700};
      else if (paper == excel::xlPaperLetter)
        size = {21590, 27940};
      else
        throw EOleException("Unable to set the PaperSize property of the PageSetup class"_cp);
      if (GetBool("IsLandscape")) std::swap(size.Width, size.Height);
      style_->setPropertyValue("Size", Any(size));
    });
  }
  double LeftMargin() override {
    return Forward([&] { return Get("LeftMargin"); });
  }
  void SetLeftMargin(double points) override {
    Forward([&] { Set("LeftMargin", points); });
  }
  double RightMargin() override {
    return Forward([&] { return Get("RightMargin"); });
  }
  void SetRightMargin(double points) override {
    Forward([&] { Set("RightMargin", points); });
  }
  double TopMargin() override { return top_; }
  void SetTopMargin(double points) override {
    Forward([&] { top_ = points, ApplyVertical(); });
  }
  double BottomMargin() override { return bottom_; }
  void SetBottomMargin(double points) override {
    Forward([&] { bottom_ = points, ApplyVertical(); });
  }
  double HeaderMargin() override { return header_; }
  void SetHeaderMargin(double points) override {
    Forward([&] { header_ = points, ApplyVertical(); });
  }
  double FooterMargin() override { return footer_; }
  void SetFooterMargin(double points) override {
    Forward([&] { footer_ = points, ApplyVertical(); });
  }

  WideString PrintTitleRows() override {
    return Forward([&] {
      const Reference<css::sheet::XPrintAreas> areas(sheet_, UNO_QUERY_THROW);
      if (!areas->getPrintTitleRows()) return WideString();
      const css::table::CellRangeAddress rows = areas->getTitleRows();
      return platform::Utf8ToWide("$" + std::to_string(rows.StartRow + 1) + ":$" +
                                  std::to_string(rows.EndRow + 1));
    });
  }
  void SetPrintTitleRows(const WideString& rows) override {
    Forward([&] {
      const Reference<css::sheet::XPrintAreas> areas(sheet_, UNO_QUERY_THROW);
      if (rows.empty()) {
        areas->setPrintTitleRows(false);
        return;
      }
      int first = 0, last = 0;
      const std::string text = platform::WideToUtf8(rows);
      if (std::sscanf(text.c_str(), "$%d:$%d", &first, &last) != 2 || first < 1 || last < first)
        throw EOleException("Unable to set the PrintTitleRows property of the PageSetup class"_cp);
      css::table::CellRangeAddress address;
      address.Sheet = Reference<css::sheet::XCellRangeAddressable>(sheet_, UNO_QUERY_THROW)
                          ->getRangeAddress()
                          .Sheet;
      address.StartRow = first - 1;
      address.EndRow = last - 1;
      areas->setTitleRows(address);
      areas->setPrintTitleRows(true);
    });
  }

  WideString CenterFooter() override {
    return Forward([&] { return Wide(Footer()->getCenterText()->getString()); });
  }
  // &P and &N become Calc's page number and page count fields; && is one "&".
  void SetCenterFooter(const WideString& text) override {
    Forward([&] {
      const Reference<css::sheet::XHeaderFooterContent> content = Footer();
      const Reference<css::text::XText> center = content->getCenterText();
      center->setString("");
      const Reference<css::lang::XMultiServiceFactory> factory(book_->model(), UNO_QUERY_THROW);
      WideString run;
      const auto flush = [&] {
        if (run.empty()) return;
        center->insertString(center->getEnd(), Ou(run), false);
        run.clear();
      };
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
        if (text[i] == u'&' && (next == u'P' || next == u'N')) {
          flush();
          const Reference<css::text::XTextContent> field(
              factory->createInstance(next == u'P'
                                          ? OUString("com.sun.star.text.TextField.PageNumber")
                                          : OUString("com.sun.star.text.TextField.PageCount")),
              UNO_QUERY_THROW);
          center->insertTextContent(center->getEnd(), field, false);
          ++i;
        } else if (text[i] == u'&' && next == u'&') {
          run += u'&';
          ++i;
        } else {
          run += text[i];
        }
      }
      flush();
      style_->setPropertyValue("FooterIsOn", Any(!text.empty()));
      style_->setPropertyValue("RightPageFooterContent", Any(content));
      ApplyVertical();
    });
  }

 private:
  double Get(const char* name) {
    sal_Int32 v = 0;
    style_->getPropertyValue(OUString::createFromAscii(name)) >>= v;
    return v / kHundredthMmPerPoint;
  }
  bool GetBool(const char* name) {
    bool v = false;
    style_->getPropertyValue(OUString::createFromAscii(name)) >>= v;
    return v;
  }
  void Set(const char* name, double points) {
    if (points < 0) throw EOleException("A margin cannot be negative"_cp);
    style_->setPropertyValue(OUString::createFromAscii(name),
                             Any(HundredthMm(points, kHundredthMmPerPoint)));
  }
  Reference<css::sheet::XHeaderFooterContent> Footer() {
    Reference<css::sheet::XHeaderFooterContent> content;
    style_->getPropertyValue("RightPageFooterContent") >>= content;
    if (!content.is()) throw EOleException("The page style has no footer"_cp);
    return content;
  }
  // Calc's margins from Excel's: with a footer, Calc's bottom margin is Excel's footer margin and
  // the footer's height the rest up to Excel's bottom margin (at least Calc's smallest height).
  void ApplyVertical() {
    constexpr double kMinPart = 2;  // points
    if (GetBool("FooterIsOn")) {
      Set("BottomMargin", std::min(footer_, bottom_));
      style_->setPropertyValue("FooterIsDynamicHeight", Any(false));
      Set("FooterHeight", std::max(bottom_ - footer_, kMinPart));
    } else {
      Set("BottomMargin", bottom_);
    }
    if (GetBool("HeaderIsOn")) {
      Set("TopMargin", std::min(header_, top_));
      style_->setPropertyValue("HeaderIsDynamicHeight", Any(false));
      Set("HeaderHeight", std::max(top_ - header_, kMinPart));
    } else {
      Set("TopMargin", top_);
    }
  }

  ComPtr<WorkbookObject> book_;
  Reference<css::sheet::XSpreadsheet> sheet_;
  Reference<css::beans::XPropertySet> style_;
  double top_, header_, bottom_, footer_;
};

// --- Worksheets ----------------------------------------------------------------------------------

class WorksheetObject final : public platform::ComObject<excel::Worksheet> {
 public:
  WorksheetObject(ComPtr<WorkbookObject> book, const Reference<css::sheet::XSpreadsheet>& sheet)
      : book_(std::move(book)), sheet_(sheet) {}

  WideString Name() override {
    return Forward([&] {
      return Wide(Reference<css::container::XNamed>(sheet_, UNO_QUERY_THROW)->getName());
    });
  }
  ComPtr<excel::Range> Range(const WideString& cell1, const WideString& cell2) override {
    return Forward([&] {
      const OUString name = cell1 == cell2 ? Ou(cell1) : Ou(cell1) + ":" + Ou(cell2);
      return ComPtr<excel::Range>(platform::MakeComObject<RangeObject>(
          RangeRef{book_, sheet_, sheet_->getCellRangeByName(name)}));
    });
  }
  ComPtr<excel::Range> Columns() override {
    return Forward([&] {
      const Reference<css::table::XColumnRowRange> all(sheet_, UNO_QUERY_THROW);
      const sal_Int32 columns = all->getColumns()->getCount();
      const sal_Int32 rows = all->getRows()->getCount();
      return ComPtr<excel::Range>(platform::MakeComObject<RangeObject>(
          RangeRef{book_, sheet_, sheet_->getCellRangeByPosition(0, 0, columns - 1, rows - 1)}));
    });
  }
  ComPtr<excel::PageSetup> PageSetup() override {
    return Forward([&] {
      return ComPtr<excel::PageSetup>(platform::MakeComObject<PageSetupObject>(book_, sheet_));
    });
  }

 private:
  ComPtr<WorkbookObject> book_;
  Reference<css::sheet::XSpreadsheet> sheet_;
};

class WorksheetsObject final : public platform::ComObject<excel::Worksheets> {
 public:
  explicit WorksheetsObject(ComPtr<WorkbookObject> book) : book_(std::move(book)) {}
  std::int32_t Count() override {
    return Forward([&] { return Sheets()->getCount(); });
  }
  ComPtr<excel::Worksheet> Item(const OleVariant& index) override {
    return Forward([&] {
      Reference<css::sheet::XSpreadsheet> sheet;
      if (index.type() == OleVariant::Type::kString) {
        const Reference<css::container::XNameAccess> names(Sheets(), UNO_QUERY_THROW);
        if (names->hasByName(Ou(index.AsString())))
          names->getByName(Ou(index.AsString())) >>= sheet;
      } else {
        const std::int32_t i = index.AsInteger();
        if (i >= 1 && i <= Sheets()->getCount()) Sheets()->getByIndex(i - 1) >>= sheet;
      }
      if (!sheet.is()) throw EOleException("Subscript out of range"_cp);
      return ComPtr<excel::Worksheet>(platform::MakeComObject<WorksheetObject>(book_, sheet));
    });
  }

 private:
  Reference<css::container::XIndexAccess> Sheets() {
    return Reference<css::container::XIndexAccess>(
        Reference<css::sheet::XSpreadsheetDocument>(book_->model(), UNO_QUERY_THROW)->getSheets(),
        UNO_QUERY_THROW);
  }
  ComPtr<WorkbookObject> book_;
};

ComPtr<excel::Worksheets> WorkbookObject::Worksheets() {
  return Forward([&] {
    return ComPtr<excel::Worksheets>(
        platform::MakeComObject<WorksheetsObject>(ComPtr<WorkbookObject>(this)));
  });
}

// --- Window --------------------------------------------------------------------------------------

class WindowObject final : public platform::ComObject<excel::Window> {
 public:
  explicit WindowObject(ComPtr<WorkbookObject> book) : book_(std::move(book)) {}
  std::int32_t SplitRow() override { return book_->split_row; }
  void SetSplitRow(std::int32_t rows) override {
    Forward([&] {
      if (rows < 0) throw EOleException("Unable to set the SplitRow property"_cp);
      book_->split_row = rows;
    });
  }
  std::int32_t SplitColumn() override { return book_->split_column; }
  void SetSplitColumn(std::int32_t columns) override {
    Forward([&] {
      if (columns < 0) throw EOleException("Unable to set the SplitColumn property"_cp);
      book_->split_column = columns;
    });
  }
  bool FreezePanes() override {
    return Forward([&] { return Freezable()->hasFrozenPanes() != 0; });
  }
  void SetFreezePanes(bool freeze) override {
    Forward([&] {
      if (freeze)
        Freezable()->freezeAtPosition(book_->split_column, book_->split_row);
      else
        Freezable()->freezeAtPosition(0, 0);
    });
  }

 private:
  Reference<css::sheet::XViewFreezable> Freezable() {
    return Reference<css::sheet::XViewFreezable>(book_->model()->getCurrentController(),
                                                 UNO_QUERY_THROW);
  }
  ComPtr<WorkbookObject> book_;
};

// --- Application ---------------------------------------------------------------------------------

class ApplicationObject final : public platform::ComObject<excel::Application> {
 public:
  ApplicationObject() = default;
  ~ApplicationObject() override {
    if (g_running == this) g_running = nullptr;
  }

  ComPtr<excel::Workbooks> Workbooks() override;

  ComPtr<excel::Worksheets> Worksheets() override {
    return Forward([&] {
      const ComPtr<WorkbookObject> active = Active();
      if (!active) throw EOleException("No workbook is open"_cp);
      return active->Worksheets();
    });
  }
  ComPtr<excel::Workbook> ActiveWorkbook() override {
    return Forward([&] { return ComPtr<excel::Workbook>(Active()); });
  }
  ComPtr<excel::Window> ActiveWindow() override {
    return Forward([&] {
      const ComPtr<WorkbookObject> active = Active();
      return active ? ComPtr<excel::Window>(platform::MakeComObject<WindowObject>(active))
                    : ComPtr<excel::Window>();
    });
  }

  // Calc asks nothing of an automation client (stores and closes over UNO show no dialog), so
  // the setting is kept for the surface's sake only.
  bool DisplayAlerts(excel::Lcid) override {
    return Forward([&] { return Office::Get().Desktop().is() && display_alerts_; });
  }
  void SetDisplayAlerts(excel::Lcid, bool display) override {
    Forward([&] {
      Office::Get().Desktop();
      display_alerts_ = display;
    });
  }

  // The windows of the workbooks that this application made; the user's own documents stay as
  // they are, so that a run that ends early never leaves them hidden.
  bool Visible(excel::Lcid) override {
    return Forward([&] { return Office::Get().Desktop().is() && visible_; });
  }
  void SetVisible(excel::Lcid, bool visible) override {
    Forward([&] {
      Office::Get().Desktop();
      visible_ = visible;
      // A headless office has no windows to show; touching them makes it build views it lacks.
      if (Office::Get().headless()) return;
      for (const auto& book : books_)
        if (book->ours() && !book->closed())
          if (const auto window = book->Window(); window.is()) window->setVisible(visible);
    });
  }
  std::int32_t WindowState(excel::Lcid) override {
    return Forward([&] { return window_state_; });
  }
  void SetWindowState(excel::Lcid, std::int32_t state) override {
    Forward([&] {
      if (state != excel::xlMaximized && state != excel::xlMinimized && state != excel::xlNormal)
        throw EOleException(platform::Utf8ToAnsi("Invalid window state " + std::to_string(state)));
      window_state_ = state;
      const ComPtr<WorkbookObject> active = Active();
      if (!active || Office::Get().headless()) return;
      const Reference<css::awt::XTopWindow2> top(active->Window(), UNO_QUERY);
      if (!top.is()) return;
      if (state == excel::xlMaximized) top->setIsMaximized(true), top->toFront();
      if (state == excel::xlMinimized) top->setIsMinimized(true);
      if (state == excel::xlNormal) top->setIsMaximized(false), top->setIsMinimized(false);
    });
  }

  // Closes the workbooks that this application made. The office itself is ended only when this
  // process started it, and then when the process ends.
  void Quit() override {
    Forward([&] {
      const ComPtr<ApplicationObject> self(this);
      const auto books = books_;
      for (const auto& book : books)
        if (book->ours() && !book->closed()) book->Close(false, 0);
      Leave();
    });
  }

  // The collection: the office's spreadsheet documents, those known before in their order and
  // the others after them, so that a workbook just added is the last.
  std::int32_t Count() {
    Refresh();
    return static_cast<std::int32_t>(books_.size());
  }
  ComPtr<excel::Workbook> Add(const OleVariant& template_) {
    const bool numeric = template_.type() == OleVariant::Type::kInteger ||
                         template_.type() == OleVariant::Type::kDouble;
    if (!template_.IsEmpty() && !(numeric && template_.AsInteger() == excel::xlWBATWorksheet))
      throw EOleException(
          "Workbooks.Add makes workbooks of one worksheet only (template xlWBATWorksheet)"_cp);
    Refresh();
    const Reference<css::frame::XComponentLoader> loader(Office::Get().Desktop(), UNO_QUERY_THROW);
    const css::beans::PropertyValue hidden = Property("Hidden", Any(!visible_));
    const Sequence<css::beans::PropertyValue> args(&hidden, 1);
    const Reference<css::frame::XModel> model(
        loader->loadComponentFromURL("private:factory/scalc", "_blank", 0, args), UNO_QUERY_THROW);
    const Reference<css::sheet::XSpreadsheets> sheets =
        Reference<css::sheet::XSpreadsheetDocument>(model, UNO_QUERY_THROW)->getSheets();
    // A profile may ask for more sheets in a new document; this one has one.
    const Reference<css::container::XIndexAccess> indexed(sheets, UNO_QUERY_THROW);
    while (indexed->getCount() > 1) {
      Reference<css::container::XNamed> last(indexed->getByIndex(indexed->getCount() - 1),
                                             UNO_QUERY_THROW);
      sheets->removeByName(last->getName());
    }
    // The application's standard font, as the engine's workbooks have it (Calc measures with
    // its nearest installed font when Calibri is missing).
    const Reference<css::container::XNameAccess> cell_styles(
        Reference<css::style::XStyleFamiliesSupplier>(model, UNO_QUERY_THROW)
            ->getStyleFamilies()
            ->getByName("CellStyles"),
        UNO_QUERY_THROW);
    const Reference<css::beans::XPropertySet> standard(cell_styles->getByName("Default"),
                                                       UNO_QUERY_THROW);
    standard->setPropertyValue("CharFontName", Any(OUString::createFromAscii(kStandardFont)));
    standard->setPropertyValue("CharHeight", Any(kStandardFontSize));
    Reference<css::util::XModifiable>(model, UNO_QUERY_THROW)->setModified(false);
    auto book = platform::MakeComObject<WorkbookObject>(model, true);
    books_.push_back(book);
    return ComPtr<excel::Workbook>(book);
  }
  ComPtr<excel::Workbook> Item(const OleVariant& index) {
    Refresh();
    if (index.type() == OleVariant::Type::kString) {
      for (const auto& book : books_)
        if (book->Name() == index.AsString()) return book;
    } else {
      const std::int32_t i = index.AsInteger();
      if (i >= 1 && static_cast<std::size_t>(i) <= books_.size()) return books_[i - 1];
    }
    throw EOleException("Subscript out of range"_cp);
  }

  void WorkbookClosed(WorkbookObject* book) {
    std::erase_if(books_, [book](const ComPtr<WorkbookObject>& b) { return b.get() == book; });
  }

  // Held-back user closes, on this thread; not while one is being delivered: the handler's own
  // calls go through without taking further requests, which wait for the next call.
  void DeliverUserCloses() {
    if (delivering_) return;
    const ComPtr<ApplicationObject> self(this);
    delivering_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{delivering_};
    if (g_close_pending.exchange(false)) {
      const auto books = books_;
      for (const auto& book : books)
        if (book->TakePending()) book->DeliverUserClose();
    }
    // docreg's Ctrl-C closes the workbook in front, as the user closing its window would.
    if (platform::UserClosePending() && !books_.empty() && platform::TakeUserClose())
      ComPtr<WorkbookObject>(books_.back())->DeliverUserClose();
  }

  bool delivering() const { return delivering_; }

  // The office is gone: this application leaves the table of running objects, so that the next
  // connection starts or finds an office anew.
  void Leave() {
    if (g_running == this) g_running = nullptr;
    const ComPtr<platform::IUnknown> entry = platform::GetActiveObject(excel::CLSID_Application);
    if (entry.get() == static_cast<platform::IUnknown*>(static_cast<excel::Application*>(this)))
      platform::RegisterActiveObject(excel::CLSID_Application, {});
  }

 private:
  ComPtr<WorkbookObject> Active() {
    std::erase_if(books_, [](const ComPtr<WorkbookObject>& b) { return b->closed(); });
    return books_.empty() ? nullptr : books_.back();
  }

  void Refresh() {
    const Reference<css::container::XEnumeration> all =
        Office::Get().Desktop()->getComponents()->createEnumeration();
    std::vector<Reference<css::frame::XModel>> open;
    while (all->hasMoreElements()) {
      const Reference<css::sheet::XSpreadsheetDocument> doc(all->nextElement(), UNO_QUERY);
      if (doc.is()) open.emplace_back(doc, UNO_QUERY);
    }
    std::erase_if(books_, [&](const ComPtr<WorkbookObject>& b) {
      return b->closed() || std::find(open.begin(), open.end(), b->model()) == open.end();
    });
    for (const auto& model : open) {
      const bool known = std::any_of(books_.begin(), books_.end(),
                                     [&](const auto& b) { return b->model() == model; });
      if (!known) books_.push_back(platform::MakeComObject<WorkbookObject>(model, false));
    }
  }

  std::vector<ComPtr<WorkbookObject>> books_;
  bool display_alerts_ = true;
  bool visible_ = false;
  std::int32_t window_state_ = excel::xlNormal;
  bool delivering_ = false;
};

class WorkbooksObject final : public platform::ComObject<excel::Workbooks> {
 public:
  explicit WorkbooksObject(ComPtr<ApplicationObject> app) : app_(std::move(app)) {}
  std::int32_t Count() override {
    return Forward([&] { return app_->Count(); });
  }
  ComPtr<excel::Workbook> Add(const OleVariant& template_, excel::Lcid) override {
    return Forward([&] { return app_->Add(template_); });
  }
  ComPtr<excel::Workbook> Item(const OleVariant& index) override {
    return Forward([&] { return app_->Item(index); });
  }

 private:
  ComPtr<ApplicationObject> app_;
};

ComPtr<excel::Workbooks> ApplicationObject::Workbooks() {
  return Forward([&] {
    Office::Get().Desktop();
    return ComPtr<excel::Workbooks>(
        platform::MakeComObject<WorkbooksObject>(ComPtr<ApplicationObject>(this)));
  });
}

void WorkbookObject::CloseNow() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->own_close = true;
  }
  struct Reset {
    CloseState& s;
    ~Reset() {
      const std::lock_guard lock(s.mutex);
      s.own_close = false;
    }
  } reset{*state_};
  Reference<css::util::XCloseable>(model_, UNO_QUERY_THROW)->close(true);
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  if (g_running) g_running->WorkbookClosed(this);
}

void BeginCall() {
  if (g_running && !g_running->delivering() &&
      (g_close_pending.load() || platform::UserClosePending()))
    g_running->DeliverUserCloses();
}

void OfficeGone() {
  Office::Get().Forget();
  if (g_running) g_running->Leave();
}

}  // namespace

ComPtr<excel::Application> StartApplication() {
  if (g_running) return ComPtr<excel::Application>(g_running);
  auto app = platform::MakeComObject<ApplicationObject>();
  g_running = app.get();
  platform::RegisterActiveObject(excel::CLSID_Application,
                                 platform::QueryInterface<platform::IUnknown>(app));
  return app;
}

}  // namespace calc
