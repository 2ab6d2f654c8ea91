// A stand-in export plug-in for testing the host without the real one. It exports the four entry
// points and does what its title asks, a list of commands one a line:
//   dump             print the fields (name:type) and every record, walking First..Eof
//   count            print RecordCount
//   query=SQL        open SQL through the host query service, print its rows, close it
//   message=TEXT     show TEXT in a message box ("\r" in TEXT stays a carriage return)
//   dialog           ask the save-file dialog; print the name or "cancelled"
//   book             start a stand-in spreadsheet application with one workbook saved as the
//                    dialog's file name; it writes a small text file there
//   change           leave the workbook with unsaved changes
//   walk=MS          walk the records, MS milliseconds each; a Ctrl-C close saves the workbook
//                    as it stands, closes it and ends the walk with an error, as the real run does
//   raise=TEXT       raise platform::Exception(TEXT); raise-other throws an int
//   result=TEXT      set the result text
// Output goes to standard output in UTF-8.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "export/excel.h"
#include "platform/db.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/sysutils.h"
#include "plugin/kivu_drb.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using platform::AnsiString;
using platform::ComPtr;
using platform::WideString;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string U(const AnsiString& text) { return platform::AnsiToUtf8(text); }

const char* TypeName(platform::TFieldType type) {
  using T = platform::TFieldType;
  switch (type) {
    case T::ftString: return "ftString";
    case T::ftSmallint: return "ftSmallint";
    case T::ftInteger: return "ftInteger";
    case T::ftBoolean: return "ftBoolean";
    case T::ftFloat: return "ftFloat";
    case T::ftBCD: return "ftBCD";
    case T::ftDate: return "ftDate";
    case T::ftDateTime: return "ftDateTime";
    default: return "other";
  }
}

// One record: name=value pairs, dates as yyyy-mm-dd hh:nn:ss, NULL for an empty value, the
// error's message where a value cannot be read.
std::string Record(platform::TDataSet& ds) {
  std::string line;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    platform::TField& f = ds.Fields(i);
    std::string value;
    try {
      const bool date = f.DataType() == platform::TFieldType::ftDate ||
                        f.DataType() == platform::TFieldType::ftDateTime;
      if (f.IsNull())
        value = "NULL";
      else if (date)
        value = U(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", f.AsDateTime()));
      else
        value = U(f.DisplayText());
      // Read twice, as the real export does.
      (void)f.DisplayText();
    } catch (const platform::Exception& e) {
      value = std::string("ERROR ") + e.what();
    }
    line += (i ? " | " : "") + U(f.FieldName()) + "=" + value;
  }
  return line;
}

// The stand-in spreadsheet application: workbooks that remember their name and whether they
// changed, and write a small text file when saved.
class FakeWorkbook : public platform::ComObject<excel::Workbook> {
 public:
  WideString Name() override { return u"Book1"; }
  WideString FullName(excel::Lcid) override { return path_.empty() ? Name() : path_; }
  bool Saved(excel::Lcid) override { return saved_; }
  ComPtr<excel::Worksheets> Worksheets() override { return {}; }
  void SaveAs(const WideString& filename, std::int32_t, excel::Lcid) override {
    Write(filename);
    path_ = filename;
  }
  void Save(excel::Lcid) override {
    if (path_.empty()) throw platform::EOleException("The workbook has no file yet"_cp);
    Write(path_);
  }
  void Close(bool, excel::Lcid) override {}
  std::uint32_t Advise(const ComPtr<excel::WorkbookEvents>&) override { return 1; }
  void Unadvise(std::uint32_t) override {}

  void Change() {
    ++rows_;
    saved_ = false;
  }

 private:
  void Write(const WideString& filename) {
    const std::string path = platform::WideToUtf8(filename);
    std::ofstream out(path);
    out << "fake workbook, " << rows_ << " rows\n";
    if (!out.flush()) throw platform::EOleException(platform::Utf8ToAnsi("cannot write " + path));
    saved_ = true;
  }
  WideString path_;
  int rows_ = 0;
  bool saved_ = false;
};

class FakeWorkbooks : public platform::ComObject<excel::Workbooks> {
 public:
  std::int32_t Count() override { return static_cast<std::int32_t>(books.size()); }
  ComPtr<excel::Workbook> Add(const platform::OleVariant&, excel::Lcid) override {
    books.push_back(platform::MakeComObject<FakeWorkbook>());
    return books.back();
  }
  ComPtr<excel::Workbook> Item(const platform::OleVariant& index) override {
    return books.at(static_cast<std::size_t>(index.AsInteger() - 1));
  }
  std::vector<ComPtr<FakeWorkbook>> books;
};

class FakeApplication : public platform::ComObject<excel::Application> {
 public:
  ComPtr<excel::Workbooks> Workbooks() override { return books; }
  ComPtr<excel::Worksheets> Worksheets() override { return {}; }
  ComPtr<excel::Workbook> ActiveWorkbook() override {
    if (books->books.empty()) return {};
    return books->books.back();
  }
  ComPtr<excel::Window> ActiveWindow() override { return {}; }
  bool DisplayAlerts(excel::Lcid) override { return false; }
  void SetDisplayAlerts(excel::Lcid, bool) override {}
  bool Visible(excel::Lcid) override { return true; }
  void SetVisible(excel::Lcid, bool) override {}
  std::int32_t WindowState(excel::Lcid) override { return excel::xlNormal; }
  void SetWindowState(excel::Lcid, std::int32_t) override {}
  void Quit() override {}
  ComPtr<FakeWorkbooks> books = platform::MakeComObject<FakeWorkbooks>();
};

struct Run {
  platform::TDataSet* ds;
  AnsiString file;
  ComPtr<FakeApplication> app;

  FakeWorkbook& Book() {
    if (!app || app->books->books.empty()) throw platform::Exception("no workbook"_cp);
    return *app->books->books.back();
  }

  void Do(const std::string& command, const std::string& arg, AnsiString& result_text) {
    if (command == "dump") {
      std::string fields;
      for (int i = 0; i < ds->FieldCount(); ++i)
        fields += (i ? " " : "") + U(ds->Fields(i).FieldName()) + ":" +
                  TypeName(ds->Fields(i).DataType());
      Print("fields " + fields);
      for (ds->First(); !ds->Eof(); ds->Next()) Print("record " + Record(*ds));
    } else if (command == "count") {
      Print("count " + std::to_string(ds->RecordCount()));
    } else if (command == "query") {
      auto* service = dynamic_cast<platform::TQueryService*>(ds->Tag());
      try {
        platform::TDataSet* rows = service->OpenQuery("rbAddInfo", platform::Utf8ToAnsi(arg), 1);
        for (; !rows->Eof(); rows->Next()) Print("row " + Record(*rows));
        service->CloseQuery("rbAddInfo");
      } catch (const platform::Exception& e) {
        Print(std::string("query error ") + e.what());
      }
    } else if (command == "message") {
      platform::ShowMessage(platform::Utf8ToAnsi(arg));
      Print("message closed");
    } else if (command == "dialog") {
      platform::TSaveDialog dialog;
      dialog.Title = "Име на файл за запис"_cp;
      dialog.Filter = "XLS- Файлове|*.xls"_cp;
      dialog.DefaultExt = "xls";
      if (!dialog.Execute()) {
        Print("dialog cancelled");
        return;
      }
      file = dialog.FileName;
      Print("dialog " + U(file));
    } else if (command == "book") {
      app = platform::MakeComObject<FakeApplication>();
      platform::RegisterActiveObject(excel::CLSID_Application, app);
      app->books->Add({}, 0)->SaveAs(platform::AnsiToWide(file), 0, 0);
    } else if (command == "change") {
      Book().Change();
    } else if (command == "walk") {
      for (ds->First(); !ds->Eof(); ds->Next()) {
        if (app) Book().Change();
        usleep(static_cast<useconds_t>(std::stoi(arg) * 1000));
        if (app && platform::TakeUserClose()) {
          // The workbook's close handler saves it as it stands; what follows finds it closed.
          Book().Save(0);
          app->books->books.pop_back();
          throw platform::EOleException("The workbook is closed"_cp);
        }
      }
      if (app) Book().Save(0);
    } else if (command == "raise") {
      throw platform::Exception(platform::Utf8ToAnsi(arg));
    } else if (command == "raise-other") {
      throw 42;
    } else if (command == "result") {
      result_text = platform::Utf8ToAnsi(arg);
    } else {
      Print("unknown command " + command);
    }
  }
};

}  // namespace

FAKE_EXPORT const char* GetName() { return "Пробна приставка"_cp.c_str(); }

FAKE_EXPORT bool InitDLL(platform::HWND handle) {
  platform::Application().SetHandle(handle);
  Print("InitDLL " + std::to_string(handle));
  return true;
}

FAKE_EXPORT void FreeDLL() {
  // The stand-in application's code goes with this library.
  platform::RegisterActiveObject(excel::CLSID_Application, {});
  platform::Application().SetHandle(0);
  Print("FreeDLL");
}

FAKE_EXPORT void SaveData(platform::TDataSet* ds, std::int32_t, const char* title,
                          AnsiString& result_text) {
  result_text.clear();
  Run run{ds, {}, {}};
  const std::string script = title ? U(title) : "";
  std::size_t at = 0;
  while (at <= script.size()) {
    std::size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    const std::string item = script.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    run.Do(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1), result_text);
  }
}
