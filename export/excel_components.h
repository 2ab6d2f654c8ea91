// Client-side components around the spreadsheet application: a connection to the application
// that is made on first use, and a connection to one workbook through which its events arrive.
#pragma once

#include <cstdint>

#include "export/excel.h"
#include "platform/method.h"
#include "platform/object.h"

namespace exporter {

using excel::ComPtr;

// How a connection finds its server: attach to the running instance, start a new one, or attach
// if one runs and start one otherwise.
enum class TConnectKind { ckRunningOrNew, ckNewInstance, ckRunningInstance };

// A connection to the application's Application object.
class TExcelApplication : public platform::TObject {
 public:
  // Connect when the component is set up, rather than on first use.
  bool AutoConnect = false;
  TConnectKind ConnectKind = TConnectKind::ckRunningOrNew;
  // Quit the application when the connection is dropped.
  bool AutoQuit = false;

  ~TExcelApplication() override;

  // Connects as ConnectKind says; a connected component stays as it is. Raises when no server
  // answers or the running one cannot be reached.
  void Connect();
  // Drops the connection (quitting the application only when AutoQuit). The application keeps
  // running otherwise, with its workbooks.
  void Disconnect();

  // The application, connecting on first use.
  excel::Application& Server();

  // The members the export uses, on Server().
  ComPtr<excel::Workbooks> Workbooks() { return Server().Workbooks(); }
  ComPtr<excel::Worksheets> Worksheets() { return Server().Worksheets(); }
  ComPtr<excel::Window> ActiveWindow() { return Server().ActiveWindow(); }
  void SetDisplayAlerts(excel::Lcid lcid, bool display) {
    Server().SetDisplayAlerts(lcid, display);
  }
  void SetVisible(excel::Lcid lcid, bool visible) { Server().SetVisible(lcid, visible); }
  void SetWindowState(excel::Lcid lcid, std::int32_t state) {
    Server().SetWindowState(lcid, state);
  }

 private:
  ComPtr<excel::Application> application_;
};

// The handler of a workbook's BeforeClose: the component that received the event, and the
// Cancel flag that the application reads afterwards.
using TExcelWorkbookBeforeClose =
    platform::TMethod<void(platform::TObject* ASender, excel::WordBool& Cancel)>;

// A connection to one workbook and its events.
class TExcelWorkbook : public platform::TObject {
 public:
  // Kept for the component's settings; a workbook connection is only ever made to a workbook
  // that the caller hands over.
  bool AutoConnect = false;
  TConnectKind ConnectKind = TConnectKind::ckRunningOrNew;
  // Receives the workbook's BeforeClose while connected.
  TExcelWorkbookBeforeClose OnBeforeClose;

  TExcelWorkbook();
  ~TExcelWorkbook() override;

  // Connects to `workbook`, dropping any earlier connection first, and subscribes to its events.
  void ConnectTo(ComPtr<excel::Workbook> workbook);
  // Unsubscribes and drops the reference. Not connected: nothing happens.
  void Disconnect();

 private:
  class Sink;
  ComPtr<Sink> sink_;
  ComPtr<excel::Workbook> workbook_;
  std::uint32_t cookie_ = 0;
};

}  // namespace exporter
