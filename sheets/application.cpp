#include "sheets/application.h"

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/scope_exit.h"
#include "sheets/collection_item.h"
#include "sheets/sheet_objects.h"
#include "sheets/workbook.h"

namespace sheets {
namespace {

using platform::EOleException;
using platform::OleVariant;

class ApplicationObject;

// The running application of the process: set from its start until Quit. Everything runs on the
// application's thread, as the automation surface is used.
ApplicationObject* g_running = nullptr;

class ApplicationObject final : public platform::ComObject<excel::Application>,
                                public WorkbookOwner {
 public:
  ApplicationObject() = default;
  // Reached without Quit only when the table of running objects was made to let go of it: its
  // workbooks go with it, so that none is left pointing back at it.
  ~ApplicationObject() override {
    if (g_running == this) g_running = nullptr;
    quit_ = true;
    const auto books = std::move(books_);
    for (const auto& book : books) book->Discard();
  }

  ComPtr<excel::Workbooks> Workbooks() override;

  ComPtr<excel::Worksheets> Worksheets() override {
    BeginCall();
    const ComPtr<WorkbookObject> active = Active();
    if (!active) throw EOleException("No workbook is open"_cp);
    return active->Worksheets();
  }

  ComPtr<excel::Workbook> ActiveWorkbook() override {
    BeginCall();
    return Active();
  }

  ComPtr<excel::Window> ActiveWindow() override {
    BeginCall();
    const ComPtr<WorkbookObject> active = Active();
    return active ? MakeWindow(active) : nullptr;
  }

  bool DisplayAlerts(excel::Lcid) override {
    BeginCall();
    Use();
    return display_alerts_;
  }
  void SetDisplayAlerts(excel::Lcid, bool display) override {
    BeginCall();
    Use();
    display_alerts_ = display;
  }
  bool Visible(excel::Lcid) override {
    BeginCall();
    Use();
    return visible_;
  }
  void SetVisible(excel::Lcid, bool visible) override {
    BeginCall();
    Use();
    visible_ = visible;
  }
  std::int32_t WindowState(excel::Lcid) override {
    BeginCall();
    Use();
    return window_state_;
  }
  void SetWindowState(excel::Lcid, std::int32_t state) override {
    BeginCall();
    Use();
    if (state != excel::xlMaximized && state != excel::xlMinimized && state != excel::xlNormal)
      throw EOleException(platform::Utf8ToAnsi("Invalid window state " + std::to_string(state)));
    window_state_ = state;
  }

  void Quit() override {
    BeginCall();
    Use();
    const ComPtr<ApplicationObject> self(this);
    quit_ = true;
    if (g_running == this) g_running = nullptr;
    const auto books = books_;
    for (const auto& book : books) book->Discard();
    books_.clear();
    // Leave the table of running objects, unless something else has taken the entry meanwhile.
    const ComPtr<platform::IUnknown> entry = platform::GetActiveObject(excel::CLSID_Application);
    if (entry.get() == static_cast<platform::IUnknown*>(static_cast<excel::Application*>(this)))
      platform::RegisterActiveObject(excel::CLSID_Application, {});
  }

  // The members of the Workbooks collection; the collection calls BeginCall.
  std::int32_t Count() {
    Use();
    return static_cast<std::int32_t>(books_.size());
  }

  ComPtr<excel::Workbook> Add(const OleVariant& template_) {
    Use();
    const bool numeric = template_.type() == OleVariant::Type::kInteger ||
                         template_.type() == OleVariant::Type::kDouble;
    // No template at all gives the default workbook, which has one worksheet too.
    if (!template_.IsEmpty() && !(numeric && template_.AsInteger() == excel::xlWBATWorksheet))
      throw EOleException(
          "Workbooks.Add makes workbooks of one worksheet only (template xlWBATWorksheet)"_cp);
    auto book =
        platform::MakeComObject<WorkbookObject>(this, "Book" + std::to_string(next_number_));
    books_.push_back(book);
    ++next_number_;
    return book;
  }

  // By 1-based position, or by name in any letter case.
  ComPtr<excel::Workbook> Item(const OleVariant& index) {
    Use();
    return books_[ItemPosition(index, books_.size(),
                               [&](std::size_t i) { return books_[i]->name(); })];
  }

  // Closes the active workbook for one pending user request, as the user closing its window
  // does. Not while a request is being carried out: calls from the sinks' handlers proceed
  // without taking further requests, which wait for the next call.
  void DeliverUserClose() {
    if (delivering_ || quit_ || !platform::TakeUserClose()) return;
    const ComPtr<ApplicationObject> self(this);
    delivering_ = true;
    const platform::ScopeExit done([this] { delivering_ = false; });
    // With alerts on, a user would be asked whether to save; the answer is taken to be no, as
    // with alerts off: the close never writes a file that nobody asked for.
    if (const ComPtr<WorkbookObject> active = Active()) active->CloseByUser();
  }

  void WorkbookClosed(WorkbookObject* book) override {
    std::erase_if(books_, [book](const ComPtr<WorkbookObject>& b) { return b.get() == book; });
  }

 private:
  void Use() const {
    if (quit_) throw EOleException("The application has quit"_cp);
  }
  // The last workbook added is in front; when it closes, the one added before it.
  ComPtr<WorkbookObject> Active() const {
    Use();
    return books_.empty() ? nullptr : books_.back();
  }

  std::vector<ComPtr<WorkbookObject>> books_;
  int next_number_ = 1;
  bool display_alerts_ = true;
  bool visible_ = false;
  std::int32_t window_state_ = excel::xlNormal;
  bool quit_ = false;
  bool delivering_ = false;
};

class WorkbooksObject final : public platform::ComObject<excel::Workbooks> {
 public:
  explicit WorkbooksObject(ComPtr<ApplicationObject> app) : app_(std::move(app)) {}

  std::int32_t Count() override {
    BeginCall();
    return app_->Count();
  }
  ComPtr<excel::Workbook> Add(const OleVariant& template_, excel::Lcid) override {
    BeginCall();
    return app_->Add(template_);
  }
  ComPtr<excel::Workbook> Item(const OleVariant& index) override {
    BeginCall();
    return app_->Item(index);
  }

 private:
  ComPtr<ApplicationObject> app_;
};

ComPtr<excel::Workbooks> ApplicationObject::Workbooks() {
  BeginCall();
  Use();
  return platform::MakeComObject<WorkbooksObject>(ComPtr<ApplicationObject>(this));
}

}  // namespace

void BeginCall() {
  if (platform::UserClosePending() && g_running) g_running->DeliverUserClose();
}

ComPtr<excel::Application> StartApplication() {
  if (g_running) return ComPtr<excel::Application>(g_running);
  auto app = platform::MakeComObject<ApplicationObject>();
  g_running = app.get();
  platform::RegisterActiveObject(excel::CLSID_Application,
                                 platform::QueryInterface<platform::IUnknown>(app));
  return app;
}

const Book& ModelOf(const ComPtr<excel::Workbook>& workbook) {
  const auto source = platform::QueryInterface<ModelSource>(workbook);
  if (!source) throw platform::EOleSysError("Not a workbook of this application"_cp);
  return source->Model();
}

}  // namespace sheets
