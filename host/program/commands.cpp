#include "host/program/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/program/desktop.h"
#include "host/program/file_messages.h"
#include "host/program/gtk_desktop.h"
#include "host/program/interrupt.h"
#include "host/program/open_registry.h"
#include "host/program/plugin_module.h"
#include "host/program/progress.h"
#include "host/program/progress_pipe.h"
#include "host/program/protected_files.h"
#include "host/program/recovery.h"
#include "host/program/say.h"
#include "host/program/standard_output.h"
#include "host/program/terminal.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/registry/notices.h"
#include "host/registry/register_columns.h"
#include "platform/cells.h"
#include "platform/com.h"
#include "platform/datetime.h"
#include "platform/export_target.h"
#include "platform/files.h"
#include "platform/kept_file.h"
#include "platform/messages.h"
#include "platform/scope_exit.h"
#include "platform/sysutils.h"

namespace host {
namespace {

// The host's one window, the terminal: the owner of the plug-in's dialogs.
constexpr platform::HWND kTerminalWindow = 1;

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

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

std::string Documents(int n) {
  return Fill(TrN("{} document", "{} documents", static_cast<unsigned long>(n)), {Grouped(n)});
}

// The rows of the register's sheet: the title, a blank row and the captions; a row a document;
// below them a blank row, the legend's four, the date line, a blank row and the footer.
constexpr long long kRegisterRowsBesideDocuments = 3 + 8;
constexpr long long kXlsMaxRows = 65536;

// Why the register of `documents` cannot be written as `file`: a name that is no .xlsx is
// written as .xls, whose sheet holds fewer rows than it needs. Told before the export starts,
// which would otherwise fail at its last save.
std::optional<std::string> TooManyRowsForXls(const std::string& file,
                                             platform::TDataSet& documents) {
  if (platform::WorkbookFormatOf(file) == platform::WorkbookFormat::kXlsx) return std::nullopt;
  const long long count = documents.RecordCount();
  const long long rows = count + kRegisterRowsBesideDocuments;
  if (rows <= kXlsMaxRows) return std::nullopt;
  return Fill(Tr("the register of {} documents uses {} rows; the .xls format holds at most {} "
                 "rows. Save the workbook as .xlsx"),
              {Grouped(count), Grouped(rows), Grouped(kXlsMaxRows)});
}

// Why `file` is no name for a workbook: an extension of another kind of file would get an .xls
// workbook under a name that says otherwise.
std::optional<std::string> NotAWorkbookName(const std::string& file) {
  if (platform::WorkbookFormatOf(file) != platform::WorkbookFormat::kOther) return std::nullopt;
  return std::string(Tr(kWorkbookFormats));
}

// How SaveData ended.
struct Outcome {
  std::string error;     // the message of the error that came out of it; empty when none
  bool stopped = false;  // a Ctrl-C closed the workbook while the export ran
  std::string result_text;
};

// The register's plug-in is told apart by its file's name: another plug-in may read other columns.
bool IsRegisterPlugin(const std::filesystem::path& plugin_file) {
  return plugin_file.filename() == "KIVU_DRB.so";
}

// For the register's plug-in, the documents' columns: refused when the sheet would have none of
// them, told when it lacks some, and named for the notices.
void CheckRegisterColumns(platform::TDataSet& documents, Notices& notices) {
  const RegisterColumns columns = FindRegisterColumns(documents);
  if (const std::string why = RegisterRefusal(columns); !why.empty()) throw HostError(why);
  for (const std::string& line : MissingColumnsNotice(columns)) Tell(line);
  notices.SetColumnNames(columns.shown);
}

Outcome Run(const PluginModule& plugin, Registry& registry, const platform::AnsiString& title,
            Notices& notices, ProgressMeter& progress, ProgressPipe* piped_progress,
            DesktopWindows* desktop, InterruptHandler& interrupts,
            const std::optional<std::string>& output, bool register_plugin) {
  Outcome outcome;
  platform::TDataSet& documents = registry.Documents();
  const platform::ScopeExit end_read([&registry] { registry.EndRead(); });
  // The plug-in is handed an open dataset, standing on its first record.
  try {
    documents.First();
  } catch (const platform::Exception& e) {
    throw HostError(Fill(Tr("cannot read the documents: {}"), {e.what()}));
  }
  if (register_plugin) CheckRegisterColumns(documents, notices);
  if (output)
    if (const auto why = TooManyRowsForXls(*output, documents))
      throw HostError(Fill(Tr("cannot write {}: {}"), {FromLocale(*output), *why}));
  bool offered = false;
  // Only a meter that shows something needs the total, which may cost a count of its own.
  registry.SetPositionListener([&](int position) {
    notices.SetDocument(documents.Eof() ? 0 : position + 1);
    interrupts.AtRecordBoundary(documents.Eof());
    if (progress.enabled()) progress.Update(position, documents.RecordCount());
    if (piped_progress) piped_progress->Update(position, documents.RecordCount());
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
      outcome.error = *e.what() ? MessageOf(e) : Tr("the export failed without a message");
    } catch (...) {
      outcome.error = Tr("the export failed with an error of unknown kind");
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

// Tells the class table the application that --application and --headless choose, where they are
// given (else it stays with what the environment says); true when that is a LibreOffice on the
// desktop, which keeps every workbook open in front of the user, the user's own among them:
// nothing there is docreg's to recover.
bool ChooseApplication(const ExportOptions& options) {
  using Server = platform::ApplicationChoice::Server;
  std::optional<Server> server;
  if (options.application)
    server = *options.application == "libreoffice" ? Server::kLibreOffice : Server::kEngine;
  // The environment's choice, when it is wrong, told in the user's language (the runtime's own
  // message is English).
  if (const char* named = std::getenv("DOCREG_APPLICATION");
      !server && named && *named && std::string_view(named) != "engine" &&
      std::string_view(named) != "libreoffice")
    throw HostError(Fill(Tr("DOCREG_APPLICATION takes engine or libreoffice, not '{}'"),
                         {Quoted(FromLocale(named))}));
  platform::ChooseApplication(server, options.headless ? std::optional(true) : std::nullopt);
  const platform::ApplicationChoice choice = platform::ChosenApplication();
  const std::filesystem::path bridge = PluginDirectory() / "libdoccalc.so";
  if (choice.server == Server::kLibreOffice && !std::filesystem::exists(bridge)) {
#ifdef DOCREG_HAVE_CALC
    // Built with the bridge, which Debian's packages put in a package of its own
    // (packaging.cmake).
    throw HostError(Fill(Tr("LibreOffice Calc needs the package docreg-libreoffice, which is not "
                            "installed (there is no {})"),
                         {FromLocale(bridge.string())}));
#else
    throw HostError(
        Tr("this docreg was built without LibreOffice (no libdoccalc.so in the plug-in folder)"));
#endif
  }
  return choice.server == Server::kLibreOffice && !choice.headless;
}

// The files an export must not write over (the registry, the plug-in, the libraries loaded), and
// the refusal of an --output that is one of them or cannot be written.
void ProtectFiles(const ExportOptions& options, const std::optional<std::string>& output,
                  const std::filesystem::path& plugin_file, ProtectedFiles& protected_files) {
  if (options.db && !IsPostgres(*options.db)) protected_files.AddRegistry(*options.db);
  protected_files.Add(plugin_file.string(), Tr("the plug-in"));
  protected_files.AddLoaded();
  if (output) {
    auto why = CannotWrite(*output);
    if (!why) why = protected_files.Refuses(*output);
    if (why) throw HostError(Fill(Tr("cannot write {}: {}"), {FromLocale(*output), *why}));
    // Another kind's extension is a wrong command line, told before anything runs, so that a
    // script never gets an .xls workbook under another kind's name.
    if (const auto not_a_workbook = NotAWorkbookName(*output))
      throw UsageError(Fill(Tr("cannot write {}: {}"), {FromLocale(*output), *not_a_workbook}));
  }
}

// What killed exports of --output left is undone before anything else, so that an export that
// fails early (a registry that does not exist) leaves the file as it was before those too.
void RepairOutput(const std::string& output) {
  try {
    const platform::Repaired repaired = platform::RepairLeftovers(platform::InspectTarget(output));
    if (repaired != platform::Repaired::kNothing) Tell(RepairedText(repaired, output));
  } catch (const platform::Exception& e) {
    throw HostError(Fill(Tr("cannot write {}: {}"), {FromLocale(output), WhyNotTarget(e, output)}));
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
               const std::optional<platform::KeptFile>& kept, bool office_keeps_workbooks) {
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
  // whose file is put back is kept too; none is more open to others than the file.
  if (!office_keeps_workbooks)
    s.recovered =
        RecoverUnsavedWorkbooks(s.chosen, s.put_back, kept ? kept->Permissions() : mode_t{0600});
  return s;
}

// The kept file discarded after a complete export, else put back: the error of that, or "".
std::string EndKeptFile(std::optional<platform::KeptFile>& kept, const Settled& settled) {
  if (!kept) return "";
  if (settled.complete) {
    const std::optional<platform::FileError> error = kept->Discard();
    return error ? Fill(Tr("cannot remove {}: {}; remove it, or the next export of {} puts back "
                           "what it held before this one"),
                        {FromLocale(kept->kept()), FileReason(error->error()),
                         FromLocale(settled.chosen)})
                 : "";
  }
  const std::optional<platform::FileError> error = kept->Restore();
  return error ? RestoreError(*kept, *error, settled.chosen) : "";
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
                const std::optional<platform::KeptFile>& kept, Registry& registry,
                const TerminalUserInterface& ui, const Notices& notices, bool piped) {
  if (outcome.stopped) {
    const int documents = registry.Position();
    const std::string stopped =
        Fill(Tr("the export stopped at your request after {} of {}"),
             {Grouped(documents), Documents(registry.Documents().RecordCount())});
    Say(!settled.complete ? stopped
        : piped
            ? Fill(Tr("{}; the partial workbook went to standard output"), {stopped})
            : Fill(Tr("{}; the partial workbook is {}"), {stopped, FromLocale(settled.chosen)}));
  } else if (!outcome.error.empty()) {
    Say(outcome.error);
    if (settled.closed_while_running)
      Say(Fill(Tr("the workbook was closed while the export ran; {} holds the rows written until "
                  "then"),
               {FromLocale(settled.chosen)}));
  }
  if (ui.Refusal()) Say(*ui.Refusal());
  const bool ended_by_error = outcome.stopped || !outcome.error.empty();
  if (!outcome.result_text.empty()) Say(outcome.result_text);
  for (const std::string& line : notices.Lines(!ended_by_error, Quiet())) PutLine(line);
  for (const Recovery& r : settled.recovered) {
    if (r.error.empty())
      Say(Fill(Tr("the workbook was left unsaved; what it holds is in {}"), {FromLocale(r.path)}));
    else
      Say(Fill(Tr("cannot write the unsaved workbook to {}: {}; its rows are lost"),
               {FromLocale(r.path), r.error}));
  }
  if (!restore_error.empty())
    Say(restore_error);
  else if (settled.put_back)
    Say(Fill(kept->WasNew() ? Tr("the incomplete {} was removed")
                            : Tr("{} is as it was before the export"),
             {FromLocale(settled.chosen)}));
}

// The last word of an export that no stop or error ended: cancelled, saved (and opened when
// asked), or ended without a workbook.
void TellTheResult(const ExportOptions& options, const Settled& settled, Registry& registry,
                   const TerminalUserInterface& ui, const Notices& notices, bool piped,
                   DesktopWindows* desktop) {
  const std::size_t failures = notices.FailedReads() + notices.FailedQueries();
  const std::size_t cuts = notices.CutTexts();
  if (ui.Cancelled()) {
    Tell(Tr("export cancelled; nothing was written"));
  } else if (settled.saved) {
    const std::string documents = Documents(registry.Documents().RecordCount());
    const std::string saved =
        piped ? Fill(Tr("wrote the workbook to standard output ({})"), {documents})
              : Fill(Tr("saved {} ({})"), {FromLocale(settled.chosen), documents});
    // With failures the status is not a success: told also with --quiet.
    if (failures == 0 && cuts == 0)
      Tell(saved);
    else if (failures == 0)
      Say(Fill(TrN("{}, but {} text was cut to what its cell holds",
                   "{}, but {} texts were cut to what their cells hold", cuts),
               {saved, Grouped(static_cast<std::int64_t>(cuts))}));
    else
      Say(Fill(TrN("{}, but {} read or query failed: the cells concerned are empty or show the "
                   "error",
                   "{}, but {} reads and queries failed: the cells concerned are empty or show "
                   "the error",
                   failures),
               {saved, Grouped(static_cast<std::int64_t>(failures))}));
    if (options.open) {
      // The register opens once the export's window is gone.
      if (desktop) desktop->CloseMainWindow();
      if (!HaveDisplay()) {
        Say(Fill(Tr("there is no display to open {} on"), {FromLocale(settled.chosen)}));
      } else {
        // The workbook is saved: a viewer that does not start is told, and the export stands.
        try {
          OpenWithDesktop(settled.chosen);
        } catch (const HostError& e) {
          Say(Fill(Tr("{}; the workbook is saved"), {e.what()}));
        }
      }
    }
  } else if (!ui.Refusal()) {
    Say(settled.chosen.empty()
            ? std::string(Tr("the export ended without saving a workbook"))
            : Fill(Tr("the export ended without saving {}"), {FromLocale(settled.chosen)}));
  }
}

// The documents' select: --query's, or the one of the selections with its values apart.
BoundQuery DocumentsQuery(const ExportOptions& options) {
  if (!options.selection.Any()) return BoundQuery{options.query, {}};
  // Today as the register's colours take it.
  const Day today{platform::AnsiToUtf8(platform::FormatDateTime("yyyy-mm-dd", platform::Date()))};
  return SelectDocuments(
      options.selection, today,
      options.db && IsPostgres(*options.db) ? Placeholders::kPostgres : Placeholders::kSqlite);
}

// The workbook for standard output goes there once it is complete (after a stop, the partial
// one, as a file would hold it); a reader that went away is the export's error. A recovered
// workbook in its folder keeps the folder.
void SendToStandardOutput(WorkbookForStandardOutput& piped, const Settled& settled,
                          Outcome& outcome) {
  if (!settled.recovered.empty()) piped.Keep();
  if (!settled.complete) return;
  try {
    piped.Send();
  } catch (const HostError& e) {
    if (outcome.error.empty() && !outcome.stopped) outcome.error = e.what();
  }
}

// The export, its dialogs in `desktop`'s windows when not null, else on the terminal.
int RunExportOn(const ExportOptions& options, DesktopWindows* desktop) {
  // From cron or a script the dialog has nobody to ask: that is a wrong command line, not a
  // cancel that would look like success.
  if (!options.output && !desktop && !(IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO)))
    throw UsageError(Tr("no --output given, and no terminal to ask for the file name on"));
  const bool office_keeps_workbooks = ChooseApplication(options);
  const std::filesystem::path plugin_file =
      options.plugin ? std::filesystem::path(*options.plugin) : PluginDirectory() / "KIVU_DRB.so";
  // A workbook for standard output is saved as a file of docreg's own first.
  std::optional<WorkbookForStandardOutput> piped;
  std::optional<std::string> output = options.output;
  if (output == "-") output = piped.emplace(options.format).file();
  ProtectedFiles protected_files;
  ProtectFiles(options, output, plugin_file, protected_files);
  if (output && !piped) RepairOutput(*output);
  // A signal before the plug-in runs stops the export before anything is written.
  const auto stopped = [] { return StopRequested() && InterruptSignal() != 0; };
  if (stopped()) return 128 + InterruptSignal();

  Notices notices;
  const BoundQuery query = DocumentsQuery(options);
  const std::unique_ptr<Registry> registry =
      OpenRegistry(options.db, query.sql, query.parameters, notices, options.busy_timeout_ms);
  if (stopped()) return 128 + InterruptSignal();

  std::size_t replaced = 0;
  const platform::AnsiString title = platform::Utf8ToAnsi(options.title, &replaced);
  notices.CountReplaced(replaced, Tr("the title"));

  const PluginModule plugin(plugin_file);
  Tell(plugin.DisplayName());
  if (stopped()) return 128 + InterruptSignal();

  // The file the export replaces, kept from the dialog's answer until the export has ended.
  std::optional<platform::KeptFile> kept;
  const auto accept = [&](const std::string& file) -> std::optional<std::string> {
    if (auto why = NotAWorkbookName(file)) return why;
    if (auto why = TooManyRowsForXls(file, registry->Documents())) return why;
    std::optional<platform::ExportTarget> target;
    try {
      target = platform::InspectTarget(file);
      kept.emplace(*target);
    } catch (const platform::Exception& e) {
      const auto* failed = dynamic_cast<const platform::FileError*>(&e);
      if (target && failed && !dynamic_cast<const platform::RepairFailed*>(&e))
        return Fill(Tr("cannot keep what {} holds until the export is complete: {}"),
                    {FromLocale(file), FileReason(failed->error())});
      return WhyNotTarget(e, file);
    }
    if (const std::string repaired = RepairedText(kept->repaired(), file); !repaired.empty())
      Tell(repaired);
    return std::nullopt;
  };

  ProgressMeter progress(!desktop && IsTerminal(STDERR_FILENO) && !options.quiet);
  std::optional<ProgressPipe> piped_progress;
  if (options.progress_fd) piped_progress.emplace(*options.progress_fd, &progress);
  // The save after the last row is a phase of the progress of its own.
  platform::SaveListener* const previous_listener = platform::SetSaveListener(
      piped_progress ? static_cast<platform::SaveListener*>(&*piped_progress) : &progress);
  const platform::ScopeExit restore_listener(
      [previous_listener] { platform::SetSaveListener(previous_listener); });
  // Cells that show an error, and texts cut to a cell's size: the export says nothing of them.
  platform::CellListener* const previous_cells = platform::SetCellListener(&notices);
  const platform::ScopeExit restore_cells(
      [previous_cells] { platform::SetCellListener(previous_cells); });
  std::optional<TerminalUserInterface> terminal_ui;
  std::optional<GtkUserInterface> window_ui;
  if (desktop)
    window_ui.emplace(TerminalUserInterface::Options{output, true, &protected_files, accept},
                      *desktop);
  else
    terminal_ui.emplace(
        TerminalUserInterface::Options{output,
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
  Outcome outcome =
      Run(plugin, *registry, title, notices, progress, piped_progress ? &*piped_progress : nullptr,
          desktop, interrupts, output, IsRegisterPlugin(plugin_file));
  const Settled settled = Settle(outcome, ui, kept, office_keeps_workbooks);
  attached.Free();
  const std::string restore_error = EndKeptFile(kept, settled);
  if (piped) SendToStandardOutput(*piped, settled, outcome);

  // A cut text is lost as a failed read is: the workbook lacks it.
  const std::size_t failures = notices.FailedReads() + notices.FailedQueries() + notices.CutTexts();
  const int status = StatusOf(outcome, settled, ui, failures, interrupts.Signal());
  TellTheEnd(outcome, settled, restore_error, kept, *registry, ui, notices, piped.has_value());
  if (!outcome.stopped && outcome.error.empty())
    TellTheResult(options, settled, *registry, ui, notices, piped.has_value(), desktop);
  return status;
}

// The --db value that the program which started docreg writes to `fd`, up to its end; a line end
// after it is not part of it.
std::string RegistryFromDescriptor(int fd) {
  if (::fcntl(fd, F_GETFD) < 0)
    throw UsageError(Fill(Tr("--db-fd {} is no open descriptor"), {std::to_string(fd)}));
  std::string db;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw HostError(Fill(Tr("cannot read the registry from descriptor {}: {}"),
                           {std::to_string(fd), std::strerror(errno)}));
    if (n == 0) break;
    db.append(buffer, static_cast<std::size_t>(n));
    if (db.size() > 65536) throw UsageError(Tr("--db-fd gives more than 64 KiB"));
  }
  ::close(fd);
  if (!db.empty() && db.back() == '\n') db.pop_back();
  if (db.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    throw UsageError(Tr("--db-fd needs a file or a URI"));
  return db;
}

}  // namespace

int RunExport(const ExportOptions& given) {
  ExportOptions options = given;
  if (options.progress_fd && ::fcntl(*options.progress_fd, F_GETFD) < 0)
    throw UsageError(
        Fill(Tr("--progress-fd {} is no open descriptor"), {std::to_string(*options.progress_fd)}));
  if (options.db_fd) options.db = RegistryFromDescriptor(*options.db_fd);
  SetQuiet(options.quiet);
  std::unique_ptr<DesktopWindows> desktop;
  // Windows only where one is needed: a run given its --output asks nothing, and a script
  // started from a desktop session must not wait on a message box that nobody sees.
  if (options.gui.value_or(!options.output && HaveDisplay() && !IsTerminal(STDIN_FILENO))) {
    // Needed, the window module must be there (without --output no terminal could ask for the
    // file either); a display that does not open is an error only where windows were asked for.
    desktop = OpenDesktop(options.title, FromLocale(RegistryName(options.db.value_or(""))));
    if (!desktop && options.gui.value_or(false))
      throw HostError(
          Tr("cannot open the display for the windows; without windows, run docreg export with "
             "--output, or with --no-gui on a terminal"));
  }
  if (!desktop) return RunExportOn(options, nullptr);
  // What went wrong is shown in a message box as well as on standard error: a clerk who started
  // docreg from the menu sees no terminal.
  std::vector<std::string> told;
  CollectTold(&told);
  const platform::ScopeExit stop_telling([] { CollectTold(nullptr); });
  std::string shown;
  int status = kExitError;
  try {
    status = RunExportOn(options, desktop.get());
    if (status != kExitDone)
      for (const std::string& line : told) shown += (shown.empty() ? "" : "\n") + line;
  } catch (const std::exception& e) {
    shown = MessageOf(e);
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
  SetQuiet(options.quiet);
  Tell(Fill(Tr("wrote {} ({})"),
            {FromLocale(RegistryName(options.file)), Documents(options.documents)}));
  return kExitDone;
}

int ListPlugins() {
  const std::filesystem::path folder = PluginDirectory();
  int status = kExitDone;
  bool any = false;
  for (const PluginInfo& p : FindPlugins(folder)) {
    if (!p.error.empty()) {
      Say(Fill(Tr("cannot load {}: {}"), {FromLocale(p.file), p.error}));
      status = kExitError;
      continue;
    }
    // The file's name as the system has it; the plug-in's name in the locale's set.
    const std::string line = p.file + "\t" + ToLocale(p.display_name) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    any = true;
  }
  if (!any && status == kExitDone)
    Say(Fill(Tr("no plug-ins in {}"), {FromLocale(folder.string())}));
  return status;
}

}  // namespace host
