#include "export/excel_components.h"

#include "platform/exceptions.h"

namespace exporter {

// --- TExcelApplication -------------------------------------------------------------------------

TExcelApplication::~TExcelApplication() {
  // A destructor cannot report a failure; quitting on the way out is best effort.
  try {
    Disconnect();
  } catch (const std::exception&) {
  }
}

void TExcelApplication::Connect() {
  if (application_) return;
  platform::ComPtr<platform::IUnknown> server;
  if (ConnectKind != TConnectKind::ckNewInstance)
    server = platform::GetActiveObject(excel::CLSID_Application);
  if (!server) {
    if (ConnectKind == TConnectKind::ckRunningInstance)
      throw platform::EOleSysError("Operation unavailable: the application is not running"_cp);
    server = platform::CreateComObject(excel::CLSID_Application);
  }
  auto application = platform::QueryInterface<excel::Application>(server);
  if (!application) throw platform::EOleSysError("Interface not supported"_cp);
  application_ = std::move(application);
}

void TExcelApplication::Disconnect() {
  ComPtr<excel::Application> application = std::move(application_);
  if (application && AutoQuit) application->Quit();
}

excel::Application& TExcelApplication::Server() {
  Connect();
  return *application_;
}

// --- TExcelWorkbook ----------------------------------------------------------------------------

// Receives the workbook's events for the component while it is connected.
class TExcelWorkbook::Sink final : public platform::ComObject<excel::WorkbookEvents> {
 public:
  explicit Sink(TExcelWorkbook* owner) : owner_(owner) {}
  void Detach() { owner_ = nullptr; }

  void BeforeClose(excel::WordBool& cancel) override {
    // The handler may disconnect the component, which lets go of this sink: keep it alive.
    ComPtr<Sink> self(this);
    if (!owner_ || !owner_->OnBeforeClose.Assigned()) return;
    // An event call cannot carry an error back into the application: an error ends the handler
    // at the step that raised it, and the application goes on with the Cancel flag as it stands.
    try {
      owner_->OnBeforeClose(owner_, cancel);
    } catch (const std::exception&) {
    }
  }

 private:
  TExcelWorkbook* owner_;
};

TExcelWorkbook::TExcelWorkbook() = default;

TExcelWorkbook::~TExcelWorkbook() {
  // The workbook may be gone already; there is nobody to tell about a failed unsubscribe here.
  try {
    Disconnect();
  } catch (const std::exception&) {
  }
}

void TExcelWorkbook::ConnectTo(ComPtr<excel::Workbook> workbook) {
  Disconnect();
  if (!workbook) return;
  auto sink = platform::MakeComObject<Sink>(this);
  cookie_ = workbook->Advise(ComPtr<excel::WorkbookEvents>(sink));
  sink_ = std::move(sink);
  workbook_ = std::move(workbook);
}

void TExcelWorkbook::Disconnect() {
  if (!workbook_) return;
  ComPtr<excel::Workbook> workbook = std::move(workbook_);
  ComPtr<Sink> sink = std::move(sink_);
  sink->Detach();
  workbook->Unadvise(cookie_);
}

}  // namespace exporter
