/*
 * Answers the plug-in's save dialog and message boxes on the terminal. A dialog takes the preset
 * answer if there is one, else a name typed at a prompt that repeats until the name passes the
 * checks or the user cancels. The name then lives in two forms: the plug-in gets it converted to
 * its own code page and without the default extension, while the system's bytes with the extension
 * are kept as the chosen file. Cancelling and refusing a preset answer both return no name, but
 * are recorded apart so that the caller can tell them.
 */
#include "host/program/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/program/file_messages.h"
#include "host/program/interrupt.h"
#include "host/program/line_editor.h"
#include "host/program/line_ends.h"
#include "host/program/say.h"
#include "host/registry/i18n.h"
#include "platform/export_target.h"
#include "platform/locale_text.h"
#include "platform/sysutils.h"

namespace host {
namespace {

// Reads one line from standard input without its line end. Ctrl-C ends the wait. The caller holds
// a PromptScope from before its prompt is shown: a Ctrl-C typed the moment the prompt appears is
// then an answer to it, not a stop of the export.
Input ReadLine(const PromptScope&, std::string& line) {
  line.clear();
  for (;;) {
    // A signal that came before the wait began interrupts no poll: it is looked for on each
    // round, and the wait is cut into short ones so that such a signal is seen.
    if (PromptScope::Interrupted()) return Input::kInterrupted;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, 200);
    // A timeout (0) and EINTR both go round again, to the interrupt check above; other poll errors
    // count as the end of input.
    if (ready < 0 && errno != EINTR) return Input::kEnd;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Text that ends without a line feed still counts as a line; only an end with nothing read
    // gives kEnd.
    if (n <= 0) return line.empty() ? Input::kEnd : Input::kLine;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Input::kLine;
    }
  }
}

// The file types of a dialog filter, "Description|pattern|Description|pattern".
void PrintFileTypes(const std::string& filter) {
  std::size_t at = 0;
  while (at < filter.size()) {
    const std::size_t bar = filter.find('|', at);
    const std::string description = filter.substr(at, bar - at);
    if (bar == std::string::npos) break;
    const std::size_t next = filter.find('|', bar + 1);
    // With no further bar the pattern runs to the end: in "Excel|*.xls" bar is 5 and next is npos,
    // so the pattern is "*.xls" and at becomes 11, the size, which ends the loop.
    const std::string pattern = filter.substr(bar + 1, next - bar - 1);
    Put(Fill(Tr("  file type: {} ({})"), {description, pattern}) + "\n");
    at = next == std::string::npos ? filter.size() : next + 1;
  }
}

// A leading "~/" stands for the home folder, as in the shell.
std::string ExpandHome(const std::string& name) {
  const char* home = std::getenv("HOME");
  // With HOME=/home/u, "~/a.xls" becomes "/home/u/a.xls"; "~bob/a.xls" stays as typed.
  if (home && *home && (name == "~" || name.rfind("~/", 0) == 0)) return home + name.substr(1);
  return name;
}

}  // namespace

std::string WithDefaultExtension(const std::string& name, const std::string& ext) {
  if (ext.empty() || platform::HasFileExtension(std::string_view(name))) return name;
  return name + "." + ext;
}

platform::AnsiString NameForPlugin(const std::string& name, std::size_t* replaced) {
  return platform::Utf8ToAnsi(platform::LocaleToUtf8(name, replaced), replaced);
}

std::optional<std::string> CannotWrite(const std::string& path) {
  std::size_t replaced = 0;
  // Only the count matters here; the converted name is dropped.
  NameForPlugin(path, &replaced);
  if (replaced) return Tr("its name holds characters that Windows-1251 lacks");
  try {
    const platform::ExportTarget target = platform::InspectTarget(path);
    platform::CheckNamesBeside(target);
    platform::CheckFolderTakesFiles(target);
  } catch (const platform::Exception& e) {
    return WhyNotTarget(e, path);
  }
  return std::nullopt;
}

// Both progress and options.protected_files are held as plain pointers, so what they point to must
// outlive this object.
TerminalUserInterface::TerminalUserInterface(Options options, ProgressMeter* progress)
    : options_(std::move(options)), progress_(progress) {}

TerminalUserInterface::~TerminalUserInterface() = default;

std::optional<platform::AnsiString> TerminalUserInterface::ExecuteSaveDialog(
    const platform::SaveDialogRequest& request) {
  std::optional<std::string> name = options_.answer;
  if (!name && options_.interactive) name = Ask(request);
  if (!name) {
    cancelled_ = true;
    return std::nullopt;
  }
  const std::string ext = platform::AnsiToUtf8(request.default_ext);
  // A blank answer skips the checks and leaves chosen_ unset.
  if (!platform::Trim(NameForPlugin(*name)).empty()) {
    const std::string file = WithDefaultExtension(*name, ext);
    std::optional<std::string> why;
    if (options_.protected_files) why = options_.protected_files->Refuses(file);
    // A name typed at the prompt was accepted there.
    if (!why && options_.accept && options_.answer) why = options_.accept(file);
    if (why) {
      // cancelled_ stays false here, which keeps a refusal distinct from a cancelled dialog.
      refusal_ = Fill(Tr("cannot write {}: {}"), {FromLocale(file), *why});
      return std::nullopt;
    }
    chosen_ = file;
  }
  return NameForPlugin(*name);
}

std::optional<std::string> TerminalUserInterface::Ask(const platform::SaveDialogRequest& request) {
  if (progress_) progress_->Clear();
  const std::string ext = platform::AnsiToUtf8(request.default_ext);
  Put(platform::AnsiToUtf8(request.title) + "\n");
  PrintFileTypes(platform::AnsiToUtf8(request.filter));
  if (!ext.empty()) Put(Fill(Tr("  a name without an extension gets .{}"), {ext}) + "\n");
  for (;;) {
    const PromptScope prompt_scope;
    const std::string prompt = Tr("File name (empty to cancel): ");
    std::string line;
    Input input;
    if (::isatty(STDIN_FILENO) == 1) {
      input = EditLine(prompt_scope, ToLocale(prompt), line);
    } else {
      Put(prompt);
      input = ReadLine(prompt_scope, line);
    }
    // The cursor still stands behind the prompt, so the line is ended before leaving.
    if (input != Input::kLine) {
      Put("\n");
      return std::nullopt;
    }
    // Tested before the extension is added: an empty line would otherwise become ".xls" and no
    // longer cancel.
    if (platform::Trim(NameForPlugin(line)).empty()) return std::nullopt;
    const std::string name = ExpandHome(line);
    const std::string file = WithDefaultExtension(name, ext);
    const std::optional<std::string> why = Refuses(file);
    // The check ran on the completed name, yet the bare one is returned; ExecuteSaveDialog
    // completes it again with the same extension and so arrives at the same file.
    if (!why) return name;
    Put(Fill(Tr("Cannot write {}: {}."), {FromLocale(file), *why}) + "\n");
  }
}

std::optional<std::string> TerminalUserInterface::Refuses(const std::string& file) const {
  // The order matters: accept runs only for a file that passed the other two checks.
  std::optional<std::string> why = CannotWrite(file);
  if (!why && options_.protected_files) why = options_.protected_files->Refuses(file);
  if (!why && options_.accept) why = options_.accept(file);
  return why;
}

void TerminalUserInterface::ShowMessage(const platform::AnsiString& text, platform::HWND) {
  if (progress_) progress_->Clear();
  Put(WithLineFeeds(platform::AnsiToUtf8(text)) + "\n");
  // Without a terminal nobody could press Enter, so the message is written and the export goes on.
  if (!options_.interactive) return;
  const PromptScope prompt;
  Put(Tr("Press Enter to continue."));
  std::string ignored;
  if (ReadLine(prompt, ignored) != Input::kLine) Put("\n");
}

}  // namespace host
