// docreg's window module: the host's windows in GTK 4 (see desktop_windows.h).
//
// Everything runs on docreg's one thread. GTK dispatches its events only while docreg waits in a
// dialog (which iterates the main context until the dialog is answered) and when the export's
// progress is shown, between two documents: the plug-in's SaveData needs no thread of its own.
// A signal cannot cut a wait of the main loop short by itself: docreg's handler makes a
// descriptor readable, which the loop watches, and the wait ends.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <utility>

#include "host/program/desktop_windows.h"
#include "host/program/line_ends.h"
#include "host/registry/i18n.h"
#include "platform/strings.h"

namespace host {
namespace {

// The windows' own texts, in the user's language as docreg's messages are (the plug-in's dialog
// texts come as the plug-in gives them).
const char* ProgramName() { return Tr("Document register"); }

// Redrawn at most this often: between two documents the dispatch must cost next to nothing.
constexpr auto kRedrawEvery = std::chrono::milliseconds(50);

// Dispatches the events that wait, without blocking.
void DispatchPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Adds a dialog filter's "Description|pattern;pattern|..." pairs to the chooser. A pattern
// "*.ext" becomes a suffix, which GTK matches without regard to case, as the platform does.
void AddFilters(GtkFileChooser* chooser, const std::string& filter) {
  std::size_t at = 0;
  while (at < filter.size()) {
    const std::size_t bar = filter.find('|', at);
    if (bar == std::string::npos) break;
    const std::size_t next = filter.find('|', bar + 1);
    const std::string description = filter.substr(at, bar - at);
    const std::string patterns = filter.substr(bar + 1, next - bar - 1);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, description.c_str());
    std::size_t p = 0;
    while (p <= patterns.size()) {
      std::size_t end = patterns.find(';', p);
      if (end == std::string::npos) end = patterns.size();
      const std::string pattern = patterns.substr(p, end - p);
      if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0 &&
          pattern.find_first_of("*?[", 2) == std::string::npos)
        gtk_file_filter_add_suffix(f, pattern.c_str() + 2);
      else if (!pattern.empty())
        gtk_file_filter_add_pattern(f, pattern.c_str());
      p = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, f);
    g_object_unref(f);
    at = next == std::string::npos ? filter.size() : next + 1;
  }
}

// Connects to the display; false when GTK cannot.
bool InitGtk() {
  // The name the desktop entry's StartupWMClass gives, so that the window joins its launcher.
  g_set_prgname("docreg");
  g_set_application_name(ProgramName());
  return gtk_init_check();
}

class GtkWindows : public DesktopWindows {
 public:
  // Watches `interrupted` (-1: nothing), which becomes readable when a signal comes.
  explicit GtkWindows(int interrupted) {
    if (interrupted >= 0) watch_ = g_unix_fd_add(interrupted, G_IO_IN, &OnInterrupted, this);
  }
  ~GtkWindows() override {
    CloseMainWindow();
    if (watch_ != 0) g_source_remove(watch_);
  }

  // Builds and shows the main window.
  void OpenMainWindow(const std::string& title, const std::string& registry);

  platform::HWND Handle() const override { return reinterpret_cast<platform::HWND>(window_); }
  void ShowProgress(int done, int total, bool saving) override;
  void SetCloseHandler(std::function<void()> on_close) override;
  std::optional<std::string> ChooseFile(const platform::SaveDialogRequest& request) override;
  void ShowMessage(const std::string& text, platform::HWND owner, bool error) override;
  void CloseMainWindow() override;

 private:
  // The window `owner` stands for: the main window only; another handle is no window of ours.
  GtkWindow* Owner(platform::HWND owner) const {
    return owner == reinterpret_cast<platform::HWND>(window_) ? window_ : nullptr;
  }

  void Close() {
    if (!on_close_) return;
    gtk_widget_set_sensitive(close_, FALSE);
    gtk_progress_bar_set_text(bar_, Tr("Closing the workbook…"));
    std::exchange(on_close_, nullptr)();
  }

  static void OnClicked(GtkButton*, gpointer self) { static_cast<GtkWindows*>(self)->Close(); }

  // The descriptor stays readable: the watch goes once it has seen it.
  static gboolean OnInterrupted(int, GIOCondition, gpointer self) {
    static_cast<GtkWindows*>(self)->interrupted_ = true;
    static_cast<GtkWindows*>(self)->watch_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Iterates the main context until `done` or a signal: a modal wait, as the platform's dialogs
  // wait. True when it was `done`.
  bool WaitUntil(const bool& done) const {
    while (!done && !interrupted_) g_main_context_iteration(nullptr, TRUE);
    return done;
  }

  // The window stays while docreg runs: closing it is the close button's request.
  static gboolean OnCloseRequest(GtkWindow*, gpointer self) {
    static_cast<GtkWindows*>(self)->Close();
    return TRUE;
  }

  GtkWindow* window_ = nullptr;
  GtkProgressBar* bar_ = nullptr;
  GtkWidget* close_ = nullptr;
  std::function<void()> on_close_;
  std::chrono::steady_clock::time_point drawn_{};
  guint watch_ = 0;
  bool interrupted_ = false;
};

void GtkWindows::OpenMainWindow(const std::string& title, const std::string& registry) {
  window_ = GTK_WINDOW(gtk_window_new());
  // The message boxes are headed with the program's name, the main window with the register's.
  gtk_window_set_title(window_, title.empty() ? ProgramName() : title.c_str());
  gtk_window_set_icon_name(window_, "docreg");
  gtk_window_set_default_size(window_, 460, -1);
  gtk_window_set_resizable(window_, FALSE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto set : {gtk_widget_set_margin_start, gtk_widget_set_margin_end,
                   gtk_widget_set_margin_top, gtk_widget_set_margin_bottom})
    set(box, 18);
  GtkWidget* heading = gtk_label_new(title.empty() ? ProgramName() : title.c_str());
  gtk_widget_add_css_class(heading, "title-3");
  gtk_label_set_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(box), heading);
  GtkWidget* source = gtk_label_new(registry.c_str());
  gtk_widget_add_css_class(source, "dim-label");
  gtk_label_set_ellipsize(GTK_LABEL(source), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(source), 0);
  gtk_box_append(GTK_BOX(box), source);
  bar_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_progress_bar_set_show_text(bar_, TRUE);
  gtk_progress_bar_set_text(bar_, Tr("Preparing…"));
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(bar_));
  close_ = gtk_button_new_with_mnemonic(Tr("_Close the workbook"));
  gtk_widget_set_tooltip_text(
      close_, Tr("Closes the workbook as the user would close it: the rows written so far stay"));
  gtk_widget_set_halign(close_, GTK_ALIGN_END);
  gtk_widget_set_sensitive(close_, FALSE);
  gtk_box_append(GTK_BOX(box), close_);
  gtk_window_set_child(window_, box);

  g_signal_connect(close_, "clicked", G_CALLBACK(&GtkWindows::OnClicked), this);
  g_signal_connect(window_, "close-request", G_CALLBACK(&GtkWindows::OnCloseRequest), this);
  gtk_window_present(window_);
  DispatchPending();
}

void GtkWindows::CloseMainWindow() {
  if (!window_) return;
  on_close_ = nullptr;
  gtk_window_destroy(std::exchange(window_, nullptr));
  DispatchPending();
}

void GtkWindows::SetCloseHandler(std::function<void()> on_close) {
  if (!window_) return;
  on_close_ = std::move(on_close);
  gtk_widget_set_sensitive(close_, on_close_ != nullptr);
  // The button has the focus, so that Enter or the space bar presses it.
  if (on_close_) gtk_widget_grab_focus(close_);
}

void GtkWindows::ShowProgress(int done, int total, bool saving) {
  if (!window_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!saving && done != 0 && done != total && now - drawn_ < kRedrawEvery) {
    DispatchPending();
    return;
  }
  drawn_ = now;
  if (on_close_ || saving) {
    const std::string text = saving
                                 ? std::string(Tr("Saving the workbook…"))
                                 : Fill(Tr("Document {} of {}"), {Grouped(done), Grouped(total)});
    gtk_progress_bar_set_text(bar_, text.c_str());
    gtk_progress_bar_set_fraction(bar_, total > 0 ? static_cast<double>(done) / total : 0);
  }
  if (saving) {
    gtk_widget_set_sensitive(close_, FALSE);
    // The save blocks the dispatch: let the window show the phase first.
    const auto until = now + kRedrawEvery;
    while (std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
  }
  DispatchPending();
}

std::optional<std::string> GtkWindows::ChooseFile(const platform::SaveDialogRequest& request) {
  const std::string title = platform::AnsiToUtf8(request.title);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), Owner(request.owner), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  AddFilters(chooser, platform::AnsiToUtf8(request.filter));
  // No name and no folder of the dialog's own: it starts where the desktop's chooser starts.
  if (!request.file_name.empty())
    gtk_file_chooser_set_current_name(chooser, platform::AnsiToUtf8(request.file_name).c_str());

  struct Answer {
    bool done = false;
    int response = GTK_RESPONSE_CANCEL;
  } answer;
  const gulong responded = g_signal_connect(
      native, "response", G_CALLBACK(+[](GtkNativeDialog*, int response, gpointer a) {
        static_cast<Answer*>(a)->response = response;
        static_cast<Answer*>(a)->done = true;
      }),
      &answer);
  if (!interrupted_) gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  // A signal takes the dialog away (from the desktop's portal too) as a cancel would.
  if (!WaitUntil(answer.done)) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  std::optional<std::string> chosen;
  if (answer.done && answer.response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(chooser)) {
      if (char* path = g_file_get_path(file)) {
        chosen = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // No later answer may reach `answer`, which ends here.
  g_signal_handler_disconnect(native, responded);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  DispatchPending();
  return chosen;
}

void GtkWindows::ShowMessage(const std::string& text, platform::HWND owner, bool error) {
  // After a signal nobody waits for an answer: the run ends, its messages on standard error.
  if (interrupted_) return;
  // A file's name that is not UTF-8 (bytes of another character set) is shown as far as it is.
  char* const shown = g_utf8_make_valid(WithLineFeeds(text).c_str(), -1);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_message_dialog_new(
      Owner(owner), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL),
      error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", shown);
  g_free(shown);
  bool done = false;
  g_signal_connect(box, "response",
                   G_CALLBACK(+[](GtkDialog*, int, gpointer d) { *static_cast<bool*>(d) = true; }),
                   &done);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(box), ProgramName());
  gtk_window_present(GTK_WINDOW(box));
  WaitUntil(done);
  gtk_window_destroy(GTK_WINDOW(box));
  DispatchPending();
}

}  // namespace

}  // namespace host

extern "C" __attribute__((visibility("default"))) host::DesktopWindows* DocregOpenDesktopWindows(
    const char* title, const char* registry, bool main_window, int interrupted) {
  if (!host::InitGtk()) return nullptr;
  auto windows = std::make_unique<host::GtkWindows>(interrupted);
  if (main_window) windows->OpenMainWindow(title, registry);
  return windows.release();
}
