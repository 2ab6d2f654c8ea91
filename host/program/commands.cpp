#include "host/program/commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/postgres/pg_connection.h"
#include "host/program/desktop.h"
#include "host/program/gtk_desktop.h"
#include "host/program/interrupt.h"
#include "host/program/kept_file.h"
#include "host/program/open_registry.h"
#include "host/program/plugin_module.h"
#include "host/program/progress.h"
#include "host/program/protected_files.h"
#include "host/program/recovery.h"
#include "host/program/terminal.h"
#include "host/registry/errors.h"
#include "host/registry/notices.h"
#include "platform/messages.h"
#include "platform/scope_exit.h"
#include "platform/sysutils.h"

namespace host {
namespace {

// The host's one window, the terminal: the owner of the plug-in's dialogs.
constexpr platform::HWND kTerminalWindow = 1;

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// What the export told the user, gathered for a message box while one is wanted.
std::vector<std::string>* g_told = nullptr;

void Say(const std::string& line) {
  std::fprintf(stderr, "docreg: %s\n", line.c_str());
  if (g_told) g_told->push_back(line);
}

// Installs a user interface for as long as it exists.
class InstalledInterface {
 public:
  explicit InstalledInterface(platform::UserInterface* ui)
      : previous_(platform::SetUserInterface(ui)) {}
  ~InstalledInterface() { platform::SetUserInterface(previous_); }
  InstalledInterface(const InstalledInterface&) = delete;
  InstalledInterface& operator=(const InstalledInterface&) = delete;

 private:
  platform::UserInterface* previous_;
};

std::string Documents(int n) { return std::to_string(n) + (n == 1 ? " document" : " documents"); }

// The rows of the register's sheet: the title, a blank row and the captions; a row a document;
// below them a blank row, the legend's four, the date line, a blank row and the footer.
constexpr long long kRegisterRowsBesideDocuments = 3 + 8;
constexpr long long kXlsMaxRows = 65536;

// Why the register of `documents` cannot be written as `file`: a name that is no .xlsx is
// written as .xls, whose sheet holds fewer rows than it needs. Told before the export starts,
// which would otherwise fail at its last save.
std::optional<std::string> TooManyRowsForXls(const std::string& file,
                                             platform::TDataSet& documents) {
  std::string ext = std::filesystem::path(file).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".xlsx") return std::nullopt;
  const long long count = documents.RecordCount();
  const long long rows = count + kRegisterRowsBesideDocuments;
  if (rows <= kXlsMaxRows) return std::nullopt;
  using platform::Thousands;
  return "the register of " + Thousands(count) + " documents uses " + Thousands(rows) +
         " rows; the .xls format holds at most " + Thousands(kXlsMaxRows) +
         " rows. Save the workbook as .xlsx";
}

// How SaveData ended.
struct Outcome {
  std::string error;     // the message of the error that came out of it; empty when none
  bool stopped = false;  // a Ctrl-C closed the workbook while the export ran
  std::string result_text;
};

Outcome Run(const PluginModule& plugin, Registry& registry, const platform::AnsiString& title,
            ProgressMeter& progress, GtkDesktop* desktop, InterruptHandler& interrupts,
            const std::optional<std::string>& output) {
  Outcome outcome;
  platform::TDataSet& documents = registry.Documents();
  const platform::ScopeExit end_read([&registry] { registry.EndRead(); });
  // The plug-in is handed an open dataset, standing on its first record.
  try {
    documents.First();
  } catch (const platform::Exception& e) {
    throw HostError(std::string("cannot read the documents: ") + e.what());
  }
  if (output)
    if (const auto why = TooManyRowsForXls(*output, documents))
      throw HostError("cannot write " + *output + ": " + *why);
  bool offered = false;
  // Only a meter that shows something needs the total, which may cost a count of its own.
  registry.SetPositionListener([&](int position) {
    interrupts.AtRecordBoundary(documents.Eof());
    if (progress.enabled()) progress.Update(position, documents.RecordCount());
    if (!desktop) return;
    // The button is offered once there are rows to keep.
    if (position > 0 && !offered)
      offered = true, desktop->SetCloseHandler([&interrupts] { interrupts.RequestClose(); });
    // Past the last record the plug-in goes on to the save.
    desktop->ShowProgress(position, documents.RecordCount(), documents.Eof());
  });
  {
    platform::AnsiString result_text;
    try {
      plugin.SaveData(&documents, 0, title.c_str(), result_text);
    } catch (const std::exception& e) {
      outcome.error = *e.what() ? e.what() : "the export failed without a message";
    } catch (...) {
      outcome.error = "the export failed with an error of unknown kind";
    }
    // A close that is still pending reached no workbook: the export was over by then.
    outcome.stopped = interrupts.ClosePosted() && !platform::TakeUserClose();
    outcome.result_text = platform::AnsiToUtf8(result_text);
  }
  registry.SetPositionListener(nullptr);
  if (desktop) desktop->SetCloseHandler(nullptr);
  interrupts.ExportOver();
  progress.Clear();
  return outcome;
}

// Tells the class table the application that --application and --headless choose, which it
// reads when the plug-in first asks for one; true when that is a LibreOffice on the desktop, which
// keeps every workbook open in front of the user, the user's own among them: nothing there is
// docreg's to recover.
bool ChooseApplication(const ExportOptions& options) {
  if (options.application) ::setenv("DOCREG_APPLICATION", options.application->c_str(), 1);
  if (options.headless) ::setenv("DOCREG_HEADLESS", "1", 1);
  const char* application = std::getenv("DOCREG_APPLICATION");
  const char* headless = std::getenv("DOCREG_HEADLESS");
  const bool office_keeps_workbooks = application && std::string(application) == "libreoffice" &&
                                      !(headless && *headless && std::string(headless) != "0");
  if (application && std::string(application) == "libreoffice" &&
      !std::filesystem::exists(PluginDirectory() / "libdoccalc.so"))
    throw HostError(
        "this docreg was built without LibreOffice (no libdoccalc.so in the plug-in folder)");
  return office_keeps_workbooks;
}

// The files an export must not write over (the registry, the plug-in, the libraries loaded), and
// the refusal of an --output that is one of them or cannot be written.
void ProtectFiles(const ExportOptions& options, const std::filesystem::path& plugin_file,
                  ProtectedFiles& protected_files) {
  if (options.db && !IsPostgres(*options.db)) protected_files.AddRegistry(*options.db);
  protected_files.Add(plugin_file.string(), "the plug-in");
  protected_files.AddLoaded();
  if (options.output) {
    auto why = CannotWrite(*options.output);
    if (!why) why = protected_files.Refuses(*options.output);
    if (why) throw HostError("cannot write " + *options.output + ": " + *why);
  }
}

// What an export left behind once SaveData returned, settled while the plug-in is still loaded.
struct Settled {
  std::string chosen;  // the file the dialog answered; empty when none
  bool saved = false;
  // A stop is complete when the close saved the workbook and let it go; an export when its last
  // save went through.
  bool complete = false;
  // The file that the export replaced, put back.
  bool put_back = false;
  // The close handler saved the workbook and let it go while the export ran (the user closed it
  // in the office): what it holds is the file.
  bool closed_while_running = false;
  std::vector<Recovery> recovered;
};

Settled Settle(const Outcome& outcome, const TerminalUserInterface& ui,
               const std::optional<KeptFile>& kept, bool office_keeps_workbooks) {
  Settled s;
  s.chosen = ui.ChosenFile().value_or("");
  s.saved = !s.chosen.empty() && WorkbookSavedAs(s.chosen);
  s.closed_while_running = !s.chosen.empty() && kept && kept->Changed() && !WorkbookOpen(s.chosen);
  s.complete =
      !s.chosen.empty() &&
      (outcome.stopped ? (office_keeps_workbooks ? s.closed_while_running : !AnyUnsavedWorkbook())
                       : (outcome.error.empty() && s.saved) || s.closed_while_running);
  s.put_back = kept && !s.complete && kept->Changed();
  // Before the plug-in goes: the workbook may still hold references into it. A saved workbook
  // whose file is put back is kept too.
  if (!office_keeps_workbooks) s.recovered = RecoverUnsavedWorkbooks(s.chosen, s.put_back);
  return s;
}

// The kept file discarded after a complete export, else put back: the error of that, or "".
std::string EndKeptFile(std::optional<KeptFile>& kept, const Settled& settled) {
  if (!kept) return "";
  if (settled.complete) {
    kept->Discard();
    return "";
  }
  return kept->Restore();
}

// The exit status of an export that ended with `outcome`.
int StatusOf(const Outcome& outcome, const Settled& settled, const TerminalUserInterface& ui,
             std::size_t failures, int signal) {
  int status = kExitDone;
  if (outcome.stopped)
    status = kExitStopped;
  else if (!outcome.error.empty())
    status = kExitError;
  // Nothing saved and nothing cancelled: the plug-in gave up (its message boxes said why).
  if (status == kExitDone && !ui.Cancelled() && !settled.saved) status = kExitError;
  if (status == kExitDone && settled.saved && failures > 0) status = kExitIncomplete;
  // A signal tells in the status as a shell counts it (128 + its number), whatever came of it.
  if (signal != 0) status = 128 + signal;
  return status;
}

// How the export ended, for any end: a stop or an error, a refused file, the plug-in's result
// text, the notices, the workbooks recovered and the replaced file put back.
void TellTheEnd(const Outcome& outcome, const Settled& settled, const std::string& restore_error,
                const std::optional<KeptFile>& kept, Registry& registry,
                const TerminalUserInterface& ui, const Notices& notices) {
  if (outcome.stopped) {
    const int documents = registry.Position();
    Say("the export stopped at your request after " + std::to_string(documents) + " of " +
        Documents(registry.Documents().RecordCount()) +
        (settled.complete ? "; the partial workbook is " + settled.chosen : std::string()));
  } else if (!outcome.error.empty()) {
    Say(outcome.error);
    if (settled.closed_while_running)
      Say("the workbook was closed while the export ran; " + settled.chosen +
          " holds the rows written until then");
  }
  if (ui.Refusal()) Say(*ui.Refusal());
  const bool ended_by_error = outcome.stopped || !outcome.error.empty();
  if (!outcome.result_text.empty()) Say(outcome.result_text);
  for (const std::string& line : notices.Lines(!ended_by_error)) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (g_told) g_told->push_back(line);
  }
  for (const Recovery& r : settled.recovered) {
    if (r.error.empty())
      Say("the workbook was left unsaved; what it holds is in " + r.path);
    else
      Say("cannot write the unsaved workbook to " + r.path + ": " + r.error +
          "; its rows are lost");
  }
  if (!restore_error.empty())
    Say(restore_error);
  else if (settled.put_back)
    Say(kept->WasNew() ? "the incomplete " + settled.chosen + " was removed"
                       : settled.chosen + " is as it was before the export");
}

// The last word of an export that no stop or error ended: cancelled, saved (and opened when
// asked), or ended without a workbook.
void TellTheResult(const ExportOptions& options, const Settled& settled, Registry& registry,
                   const TerminalUserInterface& ui, std::size_t failures, GtkDesktop* desktop) {
  if (ui.Cancelled()) {
    Say("export cancelled; nothing was written");
  } else if (settled.saved) {
    Say("saved " + settled.chosen + " (" + Documents(registry.Documents().RecordCount()) + ")" +
        (failures == 0 ? std::string()
                       : ", but " + std::to_string(failures) +
                             (failures == 1 ? " read or query" : " reads and queries") +
                             " failed: the cells concerned are empty or show the error"));
    if (options.open) {
      // The register opens once the export's window is gone.
      if (desktop) desktop->CloseMainWindow();
      if (!HaveDisplay()) {
        Say("there is no display to open " + settled.chosen + " on");
      } else {
        OpenWithDesktop(settled.chosen);
      }
    }
  } else if (!ui.Refusal()) {
    Say("the export ended without saving " +
        (settled.chosen.empty() ? "a workbook" : settled.chosen));
  }
}

// The export, its dialogs in `desktop`'s windows when not null, else on the terminal.
int RunExportOn(const ExportOptions& options, GtkDesktop* desktop) {
  // From cron or a script the dialog has nobody to ask: that is a wrong command line, not a
  // cancel that would look like success.
  if (!options.output && !desktop && !(IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO)))
    throw UsageError("no --output given, and no terminal to ask for the file name on");
  const bool office_keeps_workbooks = ChooseApplication(options);
  const std::filesystem::path plugin_file =
      options.plugin ? std::filesystem::path(*options.plugin) : PluginDirectory() / "KIVU_DRB.so";
  ProtectedFiles protected_files;
  ProtectFiles(options, plugin_file, protected_files);

  Notices notices;
  const std::unique_ptr<Registry> registry =
      OpenRegistry(options.db, options.query, notices, options.busy_timeout_ms);

  std::size_t replaced = 0;
  const platform::AnsiString title = platform::Utf8ToAnsi(options.title, &replaced);
  notices.CountReplaced(replaced);

  const PluginModule plugin(plugin_file);
  std::printf("%s\n", plugin.DisplayName().c_str());
  std::fflush(stdout);

  // The file the export replaces, kept from the dialog's answer until the export has ended.
  std::optional<KeptFile> kept;
  const auto accept = [&](const std::string& file) -> std::optional<std::string> {
    if (auto why = TooManyRowsForXls(file, registry->Documents())) return why;
    try {
      kept.emplace(file);
    } catch (const HostError& e) {
      return std::string(e.what());
    }
    if (!kept->Repaired().empty()) Say(kept->Repaired());
    return std::nullopt;
  };

  ProgressMeter progress(!desktop && IsTerminal(STDERR_FILENO));
  std::optional<TerminalUserInterface> terminal_ui;
  std::optional<GtkUserInterface> window_ui;
  if (desktop)
    window_ui.emplace(
        TerminalUserInterface::Options{options.output, true, &protected_files, accept}, *desktop);
  else
    terminal_ui.emplace(
        TerminalUserInterface::Options{options.output,
                                       IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO),
                                       &protected_files, accept},
        &progress);
  TerminalUserInterface& ui = desktop ? *window_ui : *terminal_ui;
  const InstalledInterface installed(&ui);
  // From the dialog to the last word on the kept file: a second signal must find it in order.
  InterruptHandler interrupts;

  plugin.InitDLL(desktop ? desktop->Handle() : kTerminalWindow);
  // FreeDLL on every way out, once.
  struct Attached {
    const PluginModule* plugin;
    void Free() {
      if (plugin) std::exchange(plugin, nullptr)->FreeDLL();
    }
    ~Attached() { Free(); }
  } attached{&plugin};
  const Outcome outcome =
      Run(plugin, *registry, title, progress, desktop, interrupts, options.output);
  const Settled settled = Settle(outcome, ui, kept, office_keeps_workbooks);
  attached.Free();
  const std::string restore_error = EndKeptFile(kept, settled);

  const std::size_t failures = notices.FailedReads() + notices.FailedQueries();
  const int status = StatusOf(outcome, settled, ui, failures, interrupts.Signal());
  TellTheEnd(outcome, settled, restore_error, kept, *registry, ui, notices);
  if (!outcome.stopped && outcome.error.empty())
    TellTheResult(options, settled, *registry, ui, failures, desktop);
  return status;
}

}  // namespace

int RunExport(const ExportOptions& options) {
  std::unique_ptr<GtkDesktop> desktop;
  if (options.gui.value_or(HaveDisplay() && !IsTerminal(STDIN_FILENO))) {
    desktop = GtkDesktop::Open(options.title, RegistryName(options.db.value_or("")));
    // Asked for, the windows must be there; guessed, the terminal does.
    if (!desktop && options.gui.value_or(false))
      throw HostError("cannot open the display for the windows (try --no-gui)");
  }
  if (!desktop) return RunExportOn(options, nullptr);
  // What went wrong is shown in a message box as well as on standard error: a clerk who started
  // docreg from the menu sees no terminal.
  std::vector<std::string> told;
  g_told = &told;
  const platform::ScopeExit stop_telling([] { g_told = nullptr; });
  std::string shown;
  int status = kExitError;
  try {
    status = RunExportOn(options, desktop.get());
    if (status != kExitDone)
      for (const std::string& line : told) shown += (shown.empty() ? "" : "\n") + line;
  } catch (const std::exception& e) {
    shown = e.what();
    for (const std::string& line : told) shown += "\n" + line;
    desktop->ShowMessage(shown, desktop->Handle(), true);
    throw;
  }
  if (!shown.empty()) desktop->ShowMessage(shown, desktop->Handle(), status != kExitStopped);
  return status;
}

int RunSample(const SampleOptions& options) {
  WriteSample(options.file, SampleParameters{options.documents, options.seed, platform::Date()},
              options.force);
  Say("wrote " + RegistryName(options.file) + " (" + Documents(options.documents) + ")");
  return kExitDone;
}

int ListPlugins() {
  const std::filesystem::path folder = PluginDirectory();
  int status = kExitDone;
  bool any = false;
  for (const PluginInfo& p : FindPlugins(folder)) {
    if (!p.error.empty()) {
      Say("cannot load " + p.file + ": " + p.error);
      status = kExitError;
      continue;
    }
    std::printf("%s\t%s\n", p.file.c_str(), p.display_name.c_str());
    any = true;
  }
  if (!any && status == kExitDone) Say("no plug-ins in " + folder.string());
  return status;
}

}  // namespace host
