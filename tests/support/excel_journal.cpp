/*
 * Puts a recording layer between a client of the spreadsheet's automation interfaces and the real
 * engine. A wrapper reports a call to the shared Journal first and forwards it to the wrapped
 * object only if the journal does not throw. Objects handed out by the engine are wrapped in turn,
 * so a client that starts from the application stays inside the layer down to fonts and borders.
 * JournalServer installs a class factory that starts the engine, wraps its application and
 * registers the wrapper as the running one. The wrappers and the factory hold the Journal by
 * reference, so it must outlive them.
 */
#include "tests/support/excel_journal.h"

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>

#include "platform/exceptions.h"

namespace testing_support {

using excel::ComPtr;
using platform::OleVariant;
using platform::WideString;

void Journal::FailCall(const std::string& member, int k, const std::string& message,
                       bool from_then_on) {
  // Turns the relative `k` into an absolute call number. After three calls of the member, k = 2
  // stores 5, and Enter raises when its counter reaches 5.
  faults_[member].push_back({Count(member) + k, message, from_then_on});
}

void Journal::BeforeCall(const std::string& member, int k, std::function<void()> action) {
  // Uses the same absolute numbering as FailCall. A member may have several actions, and those set
  // for the same call run in the order they were added.
  actions_[member].push_back({Count(member) + k, std::move(action)});
}

// Reads the counters, not `calls`, so a test that clears the public list does not restart the
// numbering. A member that was never called gives 0 without getting an entry.
int Journal::Count(std::string_view member) const {
  const auto it = seen_.find(member);
  return it == seen_.end() ? 0 : it->second;
}

// Compares the start of the text literally: "Range(A4" finds calls on Range(A4:I4) and on
// Range(A40:I40) alike. An empty prefix returns the whole journal, in call order.
std::vector<std::string> Journal::Matching(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& call : calls)
    if (std::string_view(call).substr(0, prefix.size()) == prefix) out.push_back(call);
  return out;
}

// The order here is fixed: count, run actions, record, raise. Wrappers call this before they
// forward, so an action sees the engine as it was before the call, and a raised call never reaches
// the engine.
void Journal::Enter(const std::string& member, const std::string& text) {
  // The number is taken before any action runs. If an action calls the same member through the
  // wrappers, that inner call gets n + 1, and this one still compares against its own n.
  const int n = ++seen_[member];
  if (const auto it = actions_.find(member); it != actions_.end()) {
    for (Action& action : it->second) {
      if (action.at == n && action.run) {
        // Moving the function into a local makes this block its owner while it runs, and whatever
        // it captured is released when the block ends.
        auto run = std::move(action.run);
        run();
      }
    }
  }
  // Recorded after the actions, so calls made by an action stand above the call that triggered it,
  // and before the fault check, so a call that raises is in the journal too.
  calls.push_back(text);
  if (const auto it = faults_.find(member); it != faults_.end()) {
    // With at = 5, a single fault raises on call 5 only, and one with from_then_on on 5, 6, 7 and
    // so on. If several match, the one added first decides the message.
    for (const Fault& fault : it->second)
      if (n == fault.at || (fault.from_then_on && n > fault.at))
        throw platform::EOleException(platform::Utf8ToAnsi(fault.message));
  }
}

namespace {

// The Text overloads write call arguments for the journal; the argument's type picks the overload,
// so one value can read differently as a string and as a number.
std::string Text(const WideString& s) { return "\"" + platform::WideToUtf8(s) + "\""; }

// Arrays recurse into this same function, so a string inside an array is quoted just as a single
// one is, and nested arrays get brackets of their own.
std::string Text(const OleVariant& v) {
  switch (v.type()) {
    case OleVariant::Type::kEmpty: return "Empty";
    case OleVariant::Type::kNull: return "Null";
    case OleVariant::Type::kBool: return v.AsBool() ? "True" : "False";
    case OleVariant::Type::kInteger: return std::to_string(v.AsInteger());
    // The stream's default format keeps six significant digits: 0.1234567 is written as 0.123457
    // and 1234567 as 1.23457e+06. A whole double such as 12.0 becomes "12", which looks the same
    // as the integer 12.
    case OleVariant::Type::kDouble: {
      std::ostringstream out;
      out << v.AsDouble();
      return out.str();
    }
    case OleVariant::Type::kString: return Text(v.AsString());
    case OleVariant::Type::kArray: {
      std::string out = "[";
      // The size exceeds 1 as soon as something follows the bracket, so the comma goes before the
      // second and later items. An array without items gives "[]".
      for (const OleVariant& item : v.AsArray().items)
        out += (out.size() > 1 ? ", " : "") + Text(item);
      return out + "]";
    }
  }
  return "?";
}

// Without this overload a bool would be promoted to an integer and written as 1 or 0.
std::string Text(bool b) { return b ? "True" : "False"; }
// Same format as doubles inside a variant, so a width of 8.43 reads "8.43" and 12.0 reads "12".
// Expected journal lines must be written that way.
std::string Text(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}
std::string Text(std::int32_t i) { return std::to_string(i); }

// Base of the wrappers: the journal, the wrapped object, and how calls on it are written.
template <typename I>
class Wrapper : public platform::ComObject<I> {
 public:
  // `inner` must not be empty, because the wrappers use it unchecked; where the engine may return
  // nothing, the caller tests for it before wrapping.
  Wrapper(Journal& journal, ComPtr<I> inner, std::string label)
      : journal_(journal), inner_(std::move(inner)), label_(std::move(label)) {}

 protected:
  // Records "<label>.<member>(<args>)" under the member name "<kind>.<member>".
  void Call(const char* kind, const char* member, const std::string& args = "") {
    // Two names go in. The kind is the key for counting, faults and actions; the label shows which
    // object was used. Bold set on the font of A1:B1 is counted as "Font.SetBold" but recorded as
    // "Range(A1:B1).Font.SetBold(True)".
    journal_.Enter(std::string(kind) + "." + member, label_ + "." + member + "(" + args + ")");
  }

  Journal& journal_;
  ComPtr<I> inner_;
  std::string label_;
};

class FontWrapper final : public Wrapper<excel::Font> {
 public:
  using Wrapper::Wrapper;
  // The comma operator runs Call to its end first and then yields the engine's value. If Call
  // throws, the right side is not evaluated. The other one-line members depend on the same order.
  bool Bold() override { return Call("Font", "Bold"), inner_->Bold(); }
  void SetBold(bool v) override { Call("Font", "SetBold", Text(v)), inner_->SetBold(v); }
  std::int32_t Color() override { return Call("Font", "Color"), inner_->Color(); }
  void SetColor(std::int32_t v) override { Call("Font", "SetColor", Text(v)), inner_->SetColor(v); }
  double Size() override { return Call("Font", "Size"), inner_->Size(); }
  void SetSize(double v) override { Call("Font", "SetSize", Text(v)), inner_->SetSize(v); }
};

class InteriorWrapper final : public Wrapper<excel::Interior> {
 public:
  using Wrapper::Wrapper;
  std::int32_t Color() override { return Call("Interior", "Color"), inner_->Color(); }
  void SetColor(std::int32_t v) override {
    Call("Interior", "SetColor", Text(v)), inner_->SetColor(v);
  }
};

class BordersWrapper final : public Wrapper<excel::Borders> {
 public:
  using Wrapper::Wrapper;
  std::int32_t Weight() override { return Call("Borders", "Weight"), inner_->Weight(); }
  void SetWeight(std::int32_t v) override {
    Call("Borders", "SetWeight", Text(v)), inner_->SetWeight(v);
  }
  std::int32_t LineStyle() override { return Call("Borders", "LineStyle"), inner_->LineStyle(); }
  void SetLineStyle(std::int32_t v) override {
    Call("Borders", "SetLineStyle", Text(v)), inner_->SetLineStyle(v);
  }
};

class RangeWrapper final : public Wrapper<excel::Range> {
 public:
  using Wrapper::Wrapper;
  OleVariant Value2() override { return Call("Range", "Value2"), inner_->Value2(); }
  void SetValue2(const OleVariant& v) override {
    Call("Range", "SetValue2", Text(v)), inner_->SetValue2(v);
  }
  WideString NumberFormat() override {
    return Call("Range", "NumberFormat"), inner_->NumberFormat();
  }
  void SetNumberFormat(const WideString& v) override {
    Call("Range", "SetNumberFormat", Text(v)), inner_->SetNumberFormat(v);
  }
  double ColumnWidth() override { return Call("Range", "ColumnWidth"), inner_->ColumnWidth(); }
  void SetColumnWidth(double v) override {
    Call("Range", "SetColumnWidth", Text(v)), inner_->SetColumnWidth(v);
  }
  double RowHeight() override { return Call("Range", "RowHeight"), inner_->RowHeight(); }
  void SetRowHeight(double v) override {
    Call("Range", "SetRowHeight", Text(v)), inner_->SetRowHeight(v);
  }
  std::int32_t HorizontalAlignment() override {
    return Call("Range", "HorizontalAlignment"), inner_->HorizontalAlignment();
  }
  void SetHorizontalAlignment(std::int32_t v) override {
    Call("Range", "SetHorizontalAlignment", Text(v)), inner_->SetHorizontalAlignment(v);
  }
  std::int32_t VerticalAlignment() override {
    return Call("Range", "VerticalAlignment"), inner_->VerticalAlignment();
  }
  void SetVerticalAlignment(std::int32_t v) override {
    Call("Range", "SetVerticalAlignment", Text(v)), inner_->SetVerticalAlignment(v);
  }
  bool WrapText() override { return Call("Range", "WrapText"), inner_->WrapText(); }
  void SetWrapText(bool v) override {
    Call("Range", "SetWrapText", Text(v)), inner_->SetWrapText(v);
  }
  ComPtr<excel::Range> EntireColumn() override {
    Call("Range", "EntireColumn");
    // The label grows by ".EntireColumn" but the kind stays "Range". A width set through this
    // object therefore counts towards the same "Range.SetColumnWidth" as one set on the range
    // directly.
    return platform::MakeComObject<RangeWrapper>(journal_, inner_->EntireColumn(),
                                                 label_ + ".EntireColumn");
  }
  void Merge(bool across) override { Call("Range", "Merge", Text(across)), inner_->Merge(across); }
  OleVariant AutoFit() override { return Call("Range", "AutoFit"), inner_->AutoFit(); }
  ComPtr<excel::Font> Font() override {
    Call("Range", "Font");
    return platform::MakeComObject<FontWrapper>(journal_, inner_->Font(), label_ + ".Font");
  }
  ComPtr<excel::Interior> Interior() override {
    Call("Range", "Interior");
    return platform::MakeComObject<InteriorWrapper>(journal_, inner_->Interior(),
                                                    label_ + ".Interior");
  }
  ComPtr<excel::Borders> Borders() override {
    Call("Range", "Borders");
    return platform::MakeComObject<BordersWrapper>(journal_, inner_->Borders(),
                                                   label_ + ".Borders");
  }
  OleVariant AutoFilter() override { return Call("Range", "AutoFilter"), inner_->AutoFilter(); }
};

class PageSetupWrapper final : public Wrapper<excel::PageSetup> {
 public:
  using Wrapper::Wrapper;
  std::int32_t Orientation() override {
    return Call("PageSetup", "Orientation"), inner_->Orientation();
  }
  void SetOrientation(std::int32_t v) override {
    Call("PageSetup", "SetOrientation", Text(v)), inner_->SetOrientation(v);
  }
  std::int32_t PaperSize() override { return Call("PageSetup", "PaperSize"), inner_->PaperSize(); }
  void SetPaperSize(std::int32_t v) override {
    Call("PageSetup", "SetPaperSize", Text(v)), inner_->SetPaperSize(v);
  }
  double LeftMargin() override { return Call("PageSetup", "LeftMargin"), inner_->LeftMargin(); }
  void SetLeftMargin(double v) override {
    Call("PageSetup", "SetLeftMargin", Text(v)), inner_->SetLeftMargin(v);
  }
  double RightMargin() override { return Call("PageSetup", "RightMargin"), inner_->RightMargin(); }
  void SetRightMargin(double v) override {
    Call("PageSetup", "SetRightMargin", Text(v)), inner_->SetRightMargin(v);
  }
  double TopMargin() override { return Call("PageSetup", "TopMargin"), inner_->TopMargin(); }
  void SetTopMargin(double v) override {
    Call("PageSetup", "SetTopMargin", Text(v)), inner_->SetTopMargin(v);
  }
  double BottomMargin() override {
    return Call("PageSetup", "BottomMargin"), inner_->BottomMargin();
  }
  void SetBottomMargin(double v) override {
    Call("PageSetup", "SetBottomMargin", Text(v)), inner_->SetBottomMargin(v);
  }
  double HeaderMargin() override {
    return Call("PageSetup", "HeaderMargin"), inner_->HeaderMargin();
  }
  void SetHeaderMargin(double v) override {
    Call("PageSetup", "SetHeaderMargin", Text(v)), inner_->SetHeaderMargin(v);
  }
  double FooterMargin() override {
    return Call("PageSetup", "FooterMargin"), inner_->FooterMargin();
  }
  void SetFooterMargin(double v) override {
    Call("PageSetup", "SetFooterMargin", Text(v)), inner_->SetFooterMargin(v);
  }
  WideString PrintTitleRows() override {
    return Call("PageSetup", "PrintTitleRows"), inner_->PrintTitleRows();
  }
  void SetPrintTitleRows(const WideString& v) override {
    Call("PageSetup", "SetPrintTitleRows", Text(v)), inner_->SetPrintTitleRows(v);
  }
  WideString CenterFooter() override {
    return Call("PageSetup", "CenterFooter"), inner_->CenterFooter();
  }
  void SetCenterFooter(const WideString& v) override {
    Call("PageSetup", "SetCenterFooter", Text(v)), inner_->SetCenterFooter(v);
  }
};

class WindowWrapper final : public Wrapper<excel::Window> {
 public:
  using Wrapper::Wrapper;
  std::int32_t SplitRow() override { return Call("Window", "SplitRow"), inner_->SplitRow(); }
  void SetSplitRow(std::int32_t v) override {
    Call("Window", "SetSplitRow", Text(v)), inner_->SetSplitRow(v);
  }
  std::int32_t SplitColumn() override {
    return Call("Window", "SplitColumn"), inner_->SplitColumn();
  }
  void SetSplitColumn(std::int32_t v) override {
    Call("Window", "SetSplitColumn", Text(v)), inner_->SetSplitColumn(v);
  }
  bool FreezePanes() override { return Call("Window", "FreezePanes"), inner_->FreezePanes(); }
  void SetFreezePanes(bool v) override {
    Call("Window", "SetFreezePanes", Text(v)), inner_->SetFreezePanes(v);
  }
};

class WorksheetWrapper final : public Wrapper<excel::Worksheet> {
 public:
  using Wrapper::Wrapper;
  WideString Name() override { return Call("Worksheet", "Name"), inner_->Name(); }
  ComPtr<excel::Range> Range(const WideString& a, const WideString& b) override {
    Call("Worksheet", "Range", Text(a) + ", " + Text(b));
    // The label joins the corners without quotes, while the call itself is recorded with them:
    // Worksheet.Range("A4", "I4") comes first, then lines that start with "Range(A4:I4).".
    const std::string name = platform::WideToUtf8(a) + ":" + platform::WideToUtf8(b);
    return platform::MakeComObject<RangeWrapper>(journal_, inner_->Range(a, b),
                                                 "Range(" + name + ")");
  }
  ComPtr<excel::Range> Columns() override {
    Call("Worksheet", "Columns");
    return platform::MakeComObject<RangeWrapper>(journal_, inner_->Columns(), "Columns");
  }
  ComPtr<excel::PageSetup> PageSetup() override {
    Call("Worksheet", "PageSetup");
    return platform::MakeComObject<PageSetupWrapper>(journal_, inner_->PageSetup(), "PageSetup");
  }
};

class WorksheetsWrapper final : public Wrapper<excel::Worksheets> {
 public:
  using Wrapper::Wrapper;
  std::int32_t Count() override { return Call("Worksheets", "Count"), inner_->Count(); }
  ComPtr<excel::Worksheet> Item(const OleVariant& index) override {
    Call("Worksheets", "Item", Text(index));
    // The label is the same for every index, so calls on two sheets look alike; only the preceding
    // Worksheets.Item line tells which sheet was asked for.
    return platform::MakeComObject<WorksheetWrapper>(journal_, inner_->Item(index), "Worksheet");
  }
};

class EventsWrapper;

class WorkbookWrapper final : public Wrapper<excel::Workbook> {
 public:
  using Wrapper::Wrapper;
  WideString Name() override { return Call("Workbook", "Name"), inner_->Name(); }
  WideString FullName(excel::Lcid l) override {
    return Call("Workbook", "FullName", Text(l)), inner_->FullName(l);
  }
  bool Saved(excel::Lcid l) override {
    return Call("Workbook", "Saved", Text(l)), inner_->Saved(l);
  }
  ComPtr<excel::Worksheets> Worksheets() override {
    Call("Workbook", "Worksheets");
    return platform::MakeComObject<WorksheetsWrapper>(journal_, inner_->Worksheets(), "Worksheets");
  }
  void SaveAs(const WideString& file, std::int32_t mode, excel::Lcid l) override {
    Call("Workbook", "SaveAs", Text(file) + ", " + Text(mode) + ", " + Text(l));
    inner_->SaveAs(file, mode, l);
  }
  void Save(excel::Lcid l) override { Call("Workbook", "Save", Text(l)), inner_->Save(l); }
  void Close(bool save, excel::Lcid l) override {
    Call("Workbook", "Close", Text(save) + ", " + Text(l)), inner_->Close(save, l);
  }
  // Defined below EventsWrapper, because making one needs the complete class.
  std::uint32_t Advise(const ComPtr<excel::WorkbookEvents>& sink) override;
  void Unadvise(std::uint32_t cookie) override {
    // The cookie is not written to the journal. It is the engine's own, returned unchanged by
    // Advise, so it can be passed straight back.
    Call("Workbook", "Unadvise"), inner_->Unadvise(cookie);
  }
};

// Writes the events that reach a client's sink into the journal too.
class EventsWrapper final : public Wrapper<excel::WorkbookEvents> {
 public:
  using Wrapper::Wrapper;
  // Writes to `calls` directly instead of through Enter, so events are not counted and FailCall or
  // BeforeCall cannot be set on them. Calls the client makes while handling the event appear
  // between the two lines. The second line shows the value of `cancel` the client left, as a
  // number.
  void BeforeClose(excel::WordBool& cancel) override {
    journal_.calls.push_back("Event.BeforeClose");
    inner_->BeforeClose(cancel);
    journal_.calls.push_back("Event.BeforeClose done, Cancel=" + std::to_string(cancel));
  }
};

std::uint32_t WorkbookWrapper::Advise(const ComPtr<excel::WorkbookEvents>& sink) {
  Call("Workbook", "Advise");
  // Here the engine is the caller: it gets the wrapper as its sink, and the wrapper passes events
  // on to the client's sink.
  return inner_->Advise(platform::MakeComObject<EventsWrapper>(journal_, sink, "Events"));
}

class WorkbooksWrapper final : public Wrapper<excel::Workbooks> {
 public:
  using Wrapper::Wrapper;
  std::int32_t Count() override { return Call("Workbooks", "Count"), inner_->Count(); }
  ComPtr<excel::Workbook> Add(const OleVariant& t, excel::Lcid l) override {
    Call("Workbooks", "Add", Text(t) + ", " + Text(l));
    return platform::MakeComObject<WorkbookWrapper>(journal_, inner_->Add(t, l), "Workbook");
  }
  ComPtr<excel::Workbook> Item(const OleVariant& index) override {
    Call("Workbooks", "Item", Text(index));
    return platform::MakeComObject<WorkbookWrapper>(journal_, inner_->Item(index), "Workbook");
  }
};

class ApplicationWrapper final : public Wrapper<excel::Application> {
 public:
  using Wrapper::Wrapper;
  ComPtr<excel::Workbooks> Workbooks() override {
    Call("Application", "Workbooks");
    return platform::MakeComObject<WorkbooksWrapper>(journal_, inner_->Workbooks(), "Workbooks");
  }
  ComPtr<excel::Worksheets> Worksheets() override {
    Call("Application", "Worksheets");
    return platform::MakeComObject<WorksheetsWrapper>(journal_, inner_->Worksheets(), "Worksheets");
  }
  ComPtr<excel::Workbook> ActiveWorkbook() override {
    Call("Application", "ActiveWorkbook");
    auto wb = inner_->ActiveWorkbook();
    // An empty reference must stay empty so that the client can test for it. A wrapper around
    // nothing would look like an open workbook and break on its first use. The call is in the
    // journal either way.
    if (!wb) return {};
    return platform::MakeComObject<WorkbookWrapper>(journal_, wb, "Workbook");
  }
  ComPtr<excel::Window> ActiveWindow() override {
    Call("Application", "ActiveWindow");
    auto window = inner_->ActiveWindow();
    if (!window) return {};
    return platform::MakeComObject<WindowWrapper>(journal_, window, "Window");
  }
  bool DisplayAlerts(excel::Lcid l) override {
    return Call("Application", "DisplayAlerts", Text(l)), inner_->DisplayAlerts(l);
  }
  void SetDisplayAlerts(excel::Lcid l, bool v) override {
    Call("Application", "SetDisplayAlerts", Text(l) + ", " + Text(v)),
        inner_->SetDisplayAlerts(l, v);
  }
  bool Visible(excel::Lcid l) override {
    return Call("Application", "Visible", Text(l)), inner_->Visible(l);
  }
  void SetVisible(excel::Lcid l, bool v) override {
    Call("Application", "SetVisible", Text(l) + ", " + Text(v)), inner_->SetVisible(l, v);
  }
  std::int32_t WindowState(excel::Lcid l) override {
    return Call("Application", "WindowState", Text(l)), inner_->WindowState(l);
  }
  void SetWindowState(excel::Lcid l, std::int32_t v) override {
    Call("Application", "SetWindowState", Text(l) + ", " + Text(v)), inner_->SetWindowState(l, v);
  }
  void Quit() override { Call("Application", "Quit"), inner_->Quit(); }
};

// The engine's own entry, from the server library beside the runtime.
ComPtr<platform::IUnknown> StartEngine() {
  const char* build = std::getenv("DOCREG_BUILD_DIR");
  // Falls back to the current folder when the variable is not set. The slash in the path makes
  // dlopen load exactly this file instead of searching the library folders.
  const std::string path = std::string(build ? build : ".") + "/libdocsheets.so";
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a test. RTLD_NODELETE
  // keeps the library mapped, and later calls get the same loaded copy.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (!library) throw platform::EOleSysError(platform::Utf8ToAnsi(dlerror()));
  using Create = platform::IUnknown* (*)(const platform::GUID&);
  auto create = reinterpret_cast<Create>(dlsym(library, "DocCreateInstance"));
  if (!create) throw platform::EOleSysError("DocCreateInstance missing"_cp);
  return ComPtr<platform::IUnknown>::Adopt(create(excel::CLSID_Application));
}

}  // namespace

void QuitRunningApplication() {
  const auto running = platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
  if (running) running->Quit();
  // Needed even after Quit, since the wrapper's Quit only forwards to the engine and leaves this
  // registration alone.
  platform::RegisterActiveObject(excel::CLSID_Application, {});
}

JournalServer::JournalServer(Journal& journal) {
  // Clears away an application left from earlier, so that a client looking for a running one does
  // not find an object outside this journal.
  QuitRunningApplication();
  // The factory runs at each creation, not now; until a client asks for the application, the
  // engine is not started.
  platform::RegisterClassFactory(
      excel::CLSID_Application, [&journal]() -> ComPtr<platform::IUnknown> {
        auto engine = platform::QueryInterface<excel::Application>(StartEngine());
        ComPtr<excel::Application> wrapped =
            platform::MakeComObject<ApplicationWrapper>(journal, engine, "Application");
        // Registers the wrapper and not the bare engine, so a client that attaches to the running
        // application is journaled like the one that created it.
        platform::RegisterActiveObject(excel::CLSID_Application, wrapped);
        return wrapped;
      });
}

JournalServer::~JournalServer() {
  // Quitting goes through the wrapper if it is still registered, which adds "Application.Quit()"
  // to the journal. The Journal must therefore be declared before the server, so that it is
  // destroyed after it.
  QuitRunningApplication();
  // Replaces the factory because its lambda refers to the journal, which may be gone once the
  // server is.
  platform::RegisterClassFactory(excel::CLSID_Application, {});
}

ComPtr<excel::Application> JournalServer::Running() {
  // Finds the application through the global registration, not through a member. Calls a test
  // makes on the result are journaled and counted along with the client's, which shifts the
  // numbers used by FailCall and BeforeCall.
  return platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
}

}  // namespace testing_support
