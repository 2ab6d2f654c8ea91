/*
 * Presents one office document as a workbook: its name, saving, closing, close events, number
 * formats and standard font. While the office answers, calls go to the model; once it is lost,
 * names come from the last saved path or the copy, SaveAs writes the copy, and Close just drops
 * it. A user's close takes two steps: the listener vetoes it on the office's thread and raises
 * flags, and DeliverUserClose then asks the sinks and closes unless one cancels. CloseState
 * carries what the listener and the workbook both need, under its own mutex.
 */
#include "calc/workbook.h"

#include <com/sun/star/awt/FontDescriptor.hpp>
#include <com/sun/star/awt/Toolkit.hpp>
#include <com/sun/star/awt/XDevice.hpp>
#include <com/sun/star/awt/XFont.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XTitle.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/util/CloseVetoException.hpp>
#include <com/sun/star/util/XCloseBroadcaster.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XModifiable.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <cppuhelper/implbase1.hxx>
#include <osl/file.hxx>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "calc/call.h"
#include "calc/office.h"
#include "calc/sheet_objects.h"
#include "platform/locale_text.h"

namespace calc {

using css::uno::Any;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;
using platform::EOleException;
using platform::WideString;
using rtl::OUString;

// Owned jointly by the workbook and its listener, so a notice that comes after the workbook object
// is gone still finds valid state.
struct CloseState {
  std::mutex mutex;
  bool listening = false;  // a sink is connected: a user's close waits for it
  bool own_close = false;  // the close in progress is the surface's own
  bool pending = false;    // a user's close was held back and waits for delivery
  bool closed = false;
};

namespace {

// Set from the office's threads when a user close was vetoed and waits for delivery.
std::atomic<bool> g_close_pending{false};

// Holds back a user's close of the workbook while the surface has sinks on it: the close is
// vetoed here, on the office's thread, and delivered as BeforeClose on docreg's thread at the
// next call, where the handler can save and close the workbook itself.
class CloseListener final : public cppu::WeakImplHelper1<css::util::XCloseListener> {
 public:
  explicit CloseListener(std::shared_ptr<CloseState> state) : state_(std::move(state)) {}

  void SAL_CALL queryClosing(const css::lang::EventObject&, sal_Bool) override {
    const std::lock_guard lock(state_->mutex);
    // Three closes pass unhindered: one of a workbook already marked closed, one that CloseNow is
    // making, and one that no sink waits for.
    if (state_->closed || state_->own_close || !state_->listening) return;
    // Both flags are raised before the throw that vetoes the close: `pending` marks this workbook,
    // the global flag says that some workbook has a close waiting.
    state_->pending = true;
    g_close_pending = true;
    throw css::util::CloseVetoException("docreg saves the workbook before it closes", {});
  }
  void SAL_CALL notifyClosing(const css::lang::EventObject&) override {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  void SAL_CALL disposing(const css::lang::EventObject&) override {
    // Disposal counts as closed as well, so it does not matter which of the two notices arrives,
    // or whether both do.
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

 private:
  std::shared_ptr<CloseState> state_;
};

std::string Path(const Reference<css::frame::XStorable>& storable) {
  OUString path;
  osl::FileBase::getSystemPathFromFileURL(storable->getLocation(), path);
  return Utf8(path);
}

}  // namespace

bool UserClosesHeldBack() { return g_close_pending.load(); }

// Reads and clears in one atomic step, so a veto arriving at the same time is either reported now
// or kept for the next call.
bool TakeUserClosesHeldBack() { return g_close_pending.exchange(false); }

WorkbookObject::WorkbookObject(const Reference<css::frame::XModel>& model, bool ours,
                               ComPtr<sheets::WorkbookObject> copy)
    : model_(model), ours_(ours), state_(std::make_shared<CloseState>()), copy_(std::move(copy)) {}

// The listener refers to the shared state and not to the workbook, so being registered with the
// office does not keep this object alive; it is taken off here.
WorkbookObject::~WorkbookObject() {
  if (listener_.is()) RemoveListener();
}

bool WorkbookObject::closed() {
  const std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// Reports each held-back close once; further calls return false until another is vetoed.
bool WorkbookObject::TakePending() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, false);
}

WideString WorkbookObject::Name() {
  if (!Office::Get().Lost().empty()) return LostName(false);
  return Forward([&] {
    const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
    // A document that was never stored has no path to cut a name from, so its title is used.
    // Otherwise "/tmp/a/register.xls" gives "register.xls".
    if (!storable->hasLocation())
      return Wide(Reference<css::frame::XTitle>(model_, UNO_QUERY_THROW)->getTitle());
    return Wide(FromUtf8(std::filesystem::path(Path(storable)).filename().string()));
  });
}

WideString WorkbookObject::FullName(excel::Lcid) {
  if (!Office::Get().Lost().empty()) return LostName(true);
  return Forward([&] {
    const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
    if (!storable->hasLocation())
      return Wide(Reference<css::frame::XTitle>(model_, UNO_QUERY_THROW)->getTitle());
    return Wide(FromUtf8(Path(storable)));
  });
}

bool WorkbookObject::Saved(excel::Lcid) {
  // The modified flag cannot be read from a lost office; `changed_` answers instead, and a
  // successful save clears it.
  if (!Office::Get().Lost().empty()) return !changed_;
  return Forward(
      [&] { return !Reference<css::util::XModifiable>(model_, UNO_QUERY_THROW)->isModified(); });
}

ComPtr<excel::Worksheets> WorkbookObject::Worksheets() {
  return Forward([&] { return MakeWorksheets(ComPtr<WorkbookObject>(this)); });
}

// The unnamed number and the locale are ignored: the file's extension alone decides the format.
void WorkbookObject::SaveAs(const WideString& filename, std::int32_t, excel::Lcid) {
  if (!Office::Get().Lost().empty()) return SaveCopyAs(filename);
  Forward([&] {
    std::error_code ec;
    // The system's name of the file, in the locale's character set; LibreOffice, started in the
    // same locale, writes the URL of its characters under that name.
    const std::filesystem::path path =
        std::filesystem::absolute(platform::SystemFileName(filename), ec);
    OUString url;
    // The path is in the locale's character set while FromUtf8 expects UTF-8, hence the conversion
    // between them. A failed absolute() ends the test before the path is used.
    if (ec || osl::FileBase::getFileURLFromSystemPath(
                  FromUtf8(platform::LocaleToUtf8(path.string())), url) != osl::FileBase::E_None)
      throw EOleException(
          platform::Utf8ToAnsi("Not a file name: " + platform::WideToUtf8(filename)));
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The extension was lowered first, so ".XLSX" counts as ".xlsx"; any other, or none, gets the
    // Excel 97 filter.
    const char* filter = ext == ".xlsx" ? "Calc MS Excel 2007 XML" : "MS Excel 97";
    const css::beans::PropertyValue props[] = {
        Property("FilterName", Any(OUString::createFromAscii(filter))),
        Property("Overwrite", Any(true))};
    const Sequence<css::beans::PropertyValue> args(props, 2);
    Reference<css::frame::XStorable>(model_, UNO_QUERY_THROW)->storeAsURL(url, args);
    // Reached only when storing did not throw, so a failed save leaves the old path and the
    // changed mark. LostName falls back on this path.
    path_ = platform::LocaleToUtf8(path.string());
    changed_ = false;
  });
}

void WorkbookObject::Save(excel::Lcid) {
  Forward([&] {
    const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
    // store() writes to the document's own location, so a document without one is refused
    // beforehand.
    if (!storable->hasLocation())
      throw EOleException("The workbook has never been saved under a file name"_cp);
    storable->store();
    changed_ = false;
  });
}

void WorkbookObject::Close(bool save_changes, excel::Lcid) {
  if (!Office::Get().Lost().empty()) {
    // Nothing is left to save it with; the copy goes with it.
    DropCopy();
    {
      const std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    // Reported last, when closed() already answers true.
    WorkbookClosed(this);
    return;
  }
  Forward([&] {
    if (save_changes) {
      const Reference<css::frame::XStorable> storable(model_, UNO_QUERY_THROW);
      // Stores only a document that has a file and was modified. One never saved under a name is
      // closed without being stored, even with `save_changes` set.
      if (storable->hasLocation() &&
          Reference<css::util::XModifiable>(model_, UNO_QUERY_THROW)->isModified()) {
        storable->store();
        changed_ = false;
      }
    }
    CloseNow();
  });
}

std::uint32_t WorkbookObject::Advise(const ComPtr<excel::WorkbookEvents>& sink) {
  return Forward([&] {
    if (!sink) throw EOleException("No event sink"_cp);
    if (closed()) throw EOleException("The workbook is closed"_cp);
    // One listener serves all sinks: it is connected for the first and removed by Unadvise with
    // the last. Vetoes start only when `listening` is set below, after it is connected.
    if (!listener_.is()) {
      listener_ = new CloseListener(state_);
      Reference<css::util::XCloseBroadcaster>(model_, UNO_QUERY_THROW)->addCloseListener(listener_);
    }
    {
      const std::lock_guard lock(state_->mutex);
      state_->listening = true;
    }
    // Cookies count upwards, so one given back by Unadvise is not handed out again for a newer
    // sink.
    sinks_.push_back({++next_cookie_, sink});
    return next_cookie_;
  });
}

void WorkbookObject::Unadvise(std::uint32_t cookie) {
  const auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [cookie](const auto& s) { return s.first == cookie; });
  if (it == sinks_.end()) throw EOleException("Unknown event connection"_cp);
  sinks_.erase(it);
  if (!sinks_.empty()) return;
  {
    const std::lock_guard lock(state_->mutex);
    // Switched off before the listener is removed, so a user's close in between goes through and
    // is not held back with no sink to ask.
    state_->listening = false;
  }
  RemoveListener();
}

void WorkbookObject::DeliverUserClose() {
  // A handler may release the last other reference to the workbook; this one keeps the object
  // alive until the method ends.
  const ComPtr<WorkbookObject> self(this);
  excel::WordBool cancel = 0;
  // A copy, because a handler may call Advise or Unadvise, which would invalidate the iterators of
  // a loop over `sinks_` itself.
  const auto sinks = sinks_;
  for (const auto& [cookie, sink] : sinks) sink->BeforeClose(cancel);
  // One flag is passed to the sinks in turn, so a later one sees and may change what an earlier
  // one set. A handler may also have closed the workbook itself, which leaves nothing to do.
  if (cancel || closed()) return;
  try {
    CloseNow();
  } catch (const css::uno::Exception&) {
    // The office itself may refuse now (a modal dialog is up): the workbook stays open.
  }
}

// Looks in the cache, then in the document, and adds the format only if both lack it. The office
// answers an unknown format with -1. The same locale goes to the query and the addition, so a
// format is added where it was sought.
sal_Int32 WorkbookObject::FormatKey(const WideString& format) {
  if (const auto it = format_keys_.find(format); it != format_keys_.end()) return it->second;
  const Reference<css::util::XNumberFormats> formats =
      Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
  const css::lang::Locale locale;
  sal_Int32 key = formats->queryKey(Ou(format), locale, false);
  if (key < 0) key = formats->addNew(Ou(format), locale);
  format_keys_[format] = key;
  return key;
}

WideString WorkbookObject::FormatText(sal_Int32 key) {
  const Reference<css::util::XNumberFormats> formats =
      Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
  OUString text;
  formats->getByKey(key)->getPropertyValue("FormatString") >>= text;
  return Wide(text);
}

StandardFont WorkbookObject::Standard() {
  const Reference<css::beans::XPropertySet> standard(
      Reference<css::container::XNameAccess>(
          Reference<css::style::XStyleFamiliesSupplier>(model_, UNO_QUERY_THROW)
              ->getStyleFamilies()
              ->getByName("CellStyles"),
          UNO_QUERY_THROW)
          ->getByName("Default"),
      UNO_QUERY_THROW);
  OUString name;
  float points = 0;
  standard->getPropertyValue("CharFontName") >>= name;
  standard->getPropertyValue("CharHeight") >>= points;
  // The style is read at every call so that a changed font or size is noticed; only the costly
  // measuring is skipped. A digit of 0 means that nothing has been measured yet.
  if (standard_.digit > 0 && name == standard_name_ && points == standard_.points) return standard_;
  // The digit's share of the font's size, drawn large enough that pixels do not round it; Calc
  // counts the digit in whole twips.
  constexpr sal_Int16 kMeasuringPixels = 10000;
  css::awt::FontDescriptor descriptor;
  descriptor.Name = name;
  descriptor.Height = kMeasuringPixels;
  const Reference<css::awt::XFont> font = css::awt::Toolkit::create(Office::Get().Context())
                                              ->createScreenCompatibleDevice(1, 1)
                                              ->getFont(descriptor);
  const double share = font->getStringWidth("0") / static_cast<double>(kMeasuringPixels);
  // A point is 20 twips and an inch is 1440 twips or 2540 hundredths of a millimetre. A digit 5560
  // pixels wide has a share of 0.556; at 10 points that is 111.2, rounded to 111 twips, or about
  // 195.8 hundredths.
  const double twips = std::round(share * points * 20);
  // Written as a negation so that NaN is refused along with zero. ColumnCharacters divides by this
  // width, so it must be positive, and the cache is filled only after the test.
  if (!(twips > 0))
    throw EOleException("LibreOffice cannot measure the workbook's standard font"_cp);
  standard_name_ = name;
  standard_ = StandardFont{points, twips * 2540 / 1440};
  return standard_;
}

// Returns an empty reference when the document has no controller or no frame, so callers have to
// test it.
Reference<css::awt::XWindow> WorkbookObject::Window() {
  const Reference<css::frame::XController> controller = model_->getCurrentController();
  if (!controller.is()) return {};
  const Reference<css::frame::XFrame> frame = controller->getFrame();
  return frame.is() ? frame->getContainerWindow() : Reference<css::awt::XWindow>();
}

void WorkbookObject::CloseNow() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // Tells the listener to let this close pass; without it the workbook would veto its own close
    // while sinks are connected.
    state_->own_close = true;
  }
  // Clears `own_close` on every way out. If it stayed set after a refused close, the next close by
  // the user would not be held back.
  struct Reset {
    CloseState& s;
    ~Reset() {
      const std::lock_guard lock(s.mutex);
      s.own_close = false;
    }
  } reset{*state_};
  // Called with the mutex released, because the office calls queryClosing and notifyClosing during
  // the close and they take the same mutex. If it throws, the steps below are skipped: the copy
  // stays and the workbook is not reported closed.
  Reference<css::util::XCloseable>(model_, UNO_QUERY_THROW)->close(true);
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  DropCopy();
  WorkbookClosed(this);
}

// Closes the copy without saving. An error from that is swallowed and the pointer is cleared all
// the same, so a second call does nothing.
void WorkbookObject::DropCopy() {
  if (!copy_) return;
  try {
    copy_->Close(false, 0);
  } catch (const platform::Exception&) {
  }
  copy_ = nullptr;
}

WideString WorkbookObject::LostName(bool full) {
  if (!path_.empty())
    return platform::Utf8ToWide(full ? path_ : std::filesystem::path(path_).filename().string());
  // The next line uses `copy_` unchecked, so RefuseWhenLost must not return. The copy's name
  // serves for both the short and the full form.
  if (!copy_) RefuseWhenLost();
  return copy_->Name();
}

void WorkbookObject::SaveCopyAs(const WideString& filename) {
  if (!copy_) RefuseWhenLost();
  // The copy writes first, so an exception leaves `path_` and `changed_` as they were. Should
  // absolute() fail afterwards, the name is remembered as it was given.
  copy_->SaveAs(filename, 0, 0);
  std::error_code ec;
  const std::filesystem::path path =
      std::filesystem::absolute(platform::SystemFileName(filename), ec);
  path_ = ec ? platform::WideToUtf8(filename) : platform::LocaleToUtf8(path.string());
  changed_ = false;
}

// Also runs from the destructor, outside Forward, so it opens its own Office::Call and lets no UNO
// exception from the removal escape.
void WorkbookObject::RemoveListener() {
  const Office::Call bounded;
  const Reference<css::util::XCloseListener> listener = listener_;
  // Cleared before the removal, so a failure there still leaves the workbook without a listener,
  // and a later Advise connects a new one.
  listener_.clear();
  try {
    Reference<css::util::XCloseBroadcaster>(model_, UNO_QUERY_THROW)->removeCloseListener(listener);
  } catch (const css::uno::Exception&) {
    // Closed already, or the office is gone: there is nothing left to listen to.
  }
}

}  // namespace calc
