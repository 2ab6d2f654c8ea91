#include "calc/application.h"

#include <com/sun/star/awt/XTopWindow2.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/util/XModifiable.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "calc/call.h"
#include "calc/office.h"
#include "calc/sheet_objects.h"
#include "calc/workbook.h"
#include "platform/messages.h"
#include "sheets/workbook.h"

namespace calc {
namespace {

using css::uno::Any;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using platform::EOleException;
using platform::OleVariant;
using rtl::OUString;

constexpr const char kStandardFont[] = "Calibri";
constexpr float kStandardFontSize = 11;

class ApplicationObject;
ApplicationObject* g_running = nullptr;

// The owner of the workbooks' copies in the engine, which has nothing to do when one closes: the
// bridge's workbook lets go of its copy itself.
class CopyOwner final : public sheets::WorkbookOwner {
 public:
  void WorkbookClosed(sheets::WorkbookObject*) override {}
};
CopyOwner g_copies;

// --- Application ---------------------------------------------------------------------------------

class ApplicationObject final : public platform::ComObject<excel::Application> {
 public:
  ApplicationObject() = default;
  ~ApplicationObject() override {
    // The comparison leaves a newer application in place if this one is destroyed after it was
    // replaced.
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
      return active ? MakeWindow(active) : ComPtr<excel::Window>();
    });
  }

  // Calc asks nothing of an automation client (stores and closes over UNO show no dialog), so
  // the setting is kept for the surface's sake only.
  bool DisplayAlerts(excel::Lcid) override {
    // Without a desktop the answer is false, whatever has been set.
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
      // Kept also for later: Add opens new workbooks hidden or shown according to it.
      visible_ = visible;
      // A headless office has no windows to show; touching them makes it build views it lacks.
      if (Office::Get().headless()) return;
      for (const auto& book : books_)
        if (book->ours() && !book->closed())
          if (const auto window = book->Window(); window.is()) window->setVisible(visible);
    });
  }
  std::int32_t WindowState(excel::Lcid) override {
    // The state last set here, not read from the window, which the user may have changed since.
    return Forward([&] { return window_state_; });
  }
  void SetWindowState(excel::Lcid, std::int32_t state) override {
    Forward([&] {
      if (state != excel::xlMaximized && state != excel::xlMinimized && state != excel::xlNormal)
        throw EOleException(platform::Utf8ToAnsi("Invalid window state " + std::to_string(state)));
      window_state_ = state;
      const ComPtr<WorkbookObject> active = Active();
      // Returning after the state is stored means a headless office still reports back what was
      // set.
      if (!active || Office::Get().headless()) return;
      // A plain query, not the throwing one: a workbook without a top-level window is simply left
      // alone.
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
    const auto quit = [&] {
      const ComPtr<ApplicationObject> self(this);
      const auto books = books_;
      for (const auto& book : books)
        if (book->ours() && !book->closed()) book->Close(false, 0);
      Leave();
    };
    if (Office::Get().Lost().empty())
      Forward(quit);
    else
      quit();
  }

  // The collection: the office's spreadsheet documents, those known before in their order and
  // the others after them, so that a workbook just added is the last. Once the office is lost,
  // the workbooks that this application made and that have not closed, for the host's recovery.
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
    // A private office's workbook is kept in the engine too (workbook.h).
    ComPtr<sheets::WorkbookObject> copy;
    if (Office::Get().headless())
      copy = platform::MakeComObject<sheets::WorkbookObject>(&g_copies,
                                                             "Book" + std::to_string(++copies_));
    auto book = platform::MakeComObject<WorkbookObject>(model, true, std::move(copy));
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

  // May drop the list's reference to the workbook, so whoever calls CloseNow must hold one of its
  // own until it returns.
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
    if (TakeUserClosesHeldBack()) {
      const auto books = books_;
      for (const auto& book : books)
        if (book->TakePending()) book->DeliverUserClose();
    }
    // docreg's Ctrl-C closes the workbook in front, as the user closing its window would.
    if (platform::UserClosePending() && !books_.empty() && platform::TakeUserClose())
      ComPtr<WorkbookObject>(books_.back())->DeliverUserClose();
  }

  bool delivering() const { return delivering_; }

  // This application leaves the table of running objects, so that the next one starts or finds an
  // office anew.
  void Leave() {
    // After this, StartApplication makes a new application. Both steps test for this object first,
    // so calling Leave() twice does no harm.
    if (g_running == this) g_running = nullptr;
    const ComPtr<platform::IUnknown> entry = platform::GetActiveObject(excel::CLSID_Application);
    // Compared as IUnknown, the type the table holds. An entry that another application object has
    // made since is left alone.
    if (entry.get() == static_cast<platform::IUnknown*>(static_cast<excel::Application*>(this)))
      platform::RegisterActiveObject(excel::CLSID_Application, {});
  }

 private:
  ComPtr<WorkbookObject> Active() {
    // Drops workbooks that the listener or CloseNow has marked closed. The office is not asked, so
    // documents the user has opened are noticed only at the next Refresh.
    std::erase_if(books_, [](const ComPtr<WorkbookObject>& b) { return b->closed(); });
    return books_.empty() ? nullptr : books_.back();
  }

  void Refresh() {
    if (!Office::Get().Lost().empty()) {
      std::erase_if(books_,
                    [](const ComPtr<WorkbookObject>& b) { return b->closed() || !b->ours(); });
      return;
    }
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
  int copies_ = 0;
};

class WorkbooksObject final : public platform::ComObject<excel::Workbooks> {
 public:
  explicit WorkbooksObject(ComPtr<ApplicationObject> app) : app_(std::move(app)) {}
  // Once the office is lost, the collection still answers the host's recovery.
  std::int32_t Count() override {
    if (!Office::Get().Lost().empty()) return app_->Count();
    return Forward([&] { return app_->Count(); });
  }
  ComPtr<excel::Workbook> Add(const OleVariant& template_, excel::Lcid) override {
    return Forward([&] { return app_->Add(template_); });
  }
  ComPtr<excel::Workbook> Item(const OleVariant& index) override {
    if (!Office::Get().Lost().empty()) return app_->Item(index);
    return Forward([&] { return app_->Item(index); });
  }

 private:
  ComPtr<ApplicationObject> app_;
};

ComPtr<excel::Workbooks> ApplicationObject::Workbooks() {
  const auto make = [&] {
    return ComPtr<excel::Workbooks>(
        platform::MakeComObject<WorkbooksObject>(ComPtr<ApplicationObject>(this)));
  };
  if (!Office::Get().Lost().empty()) return make();
  return Forward([&] {
    Office::Get().Desktop();
    return make();
  });
}

}  // namespace

void BeginCall() {
  if (g_running && !g_running->delivering() && Office::Get().Lost().empty() &&
      (UserClosesHeldBack() || platform::UserClosePending()))
    g_running->DeliverUserCloses();
}

void WorkbookClosed(WorkbookObject* book) {
  if (g_running) g_running->WorkbookClosed(book);
}

// Returns the running application while there is one, so callers share one workbook list and its
// settings. A new one is entered in g_running, where Forward's helpers look for it, and in the
// table of active objects.
ComPtr<excel::Application> StartApplication() {
  if (g_running) return ComPtr<excel::Application>(g_running);
  auto app = platform::MakeComObject<ApplicationObject>();
  g_running = app.get();
  platform::RegisterActiveObject(excel::CLSID_Application,
                                 platform::QueryInterface<platform::IUnknown>(app));
  return app;
}

}  // namespace calc
