#include "host/program/gtk_desktop.h"

#include <gtk/gtk.h>

#include <chrono>
#include <utility>

#include "platform/sysutils.h"

namespace host {
namespace {

// The host's own texts in its windows are the clerks' language.
constexpr const char* kProgramName = "Регистър на документите";
constexpr const char* kCloseLabel = "_Затвори книгата";
constexpr const char* kCloseTip =
    "Затваря книгата, както би я затворил потребителят: записаните дотук редове остават";
constexpr const char* kClosing = "Затваряне на книгата…";
constexpr const char* kSaving = "Записване на книгата…";
constexpr const char* kPreparing = "Подготовка…";

// Redrawn at most this often: between two documents the dispatch must cost next to nothing.
constexpr auto kRedrawEvery = std::chrono::milliseconds(50);

// Dispatches the events that wait, without blocking.
void DispatchPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Iterates the main context until `done`: a modal wait, as the platform's dialogs wait.
void WaitUntil(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

// CR LF and a lone CR, the message boxes' line ends, as LF.
std::string Lines(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n')
      text.erase(i, 1);
    else
      text[i] = '\n';
  }
  return text;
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
  g_set_application_name(kProgramName);
  return gtk_init_check();
}

}  // namespace

struct GtkDesktop::Impl {
  GtkWindow* window = nullptr;
  GtkProgressBar* bar = nullptr;
  GtkWidget* close = nullptr;
  std::function<void()> on_close;
  std::chrono::steady_clock::time_point drawn{};

  // The window `owner` stands for: the main window only; another handle is no window of ours.
  GtkWindow* Owner(platform::HWND owner) const {
    return owner == reinterpret_cast<platform::HWND>(window) ? window : nullptr;
  }

  void Close() {
    if (!on_close) return;
    gtk_widget_set_sensitive(close, FALSE);
    gtk_progress_bar_set_text(bar, kClosing);
    std::exchange(on_close, nullptr)();
  }

  static void OnClicked(GtkButton*, gpointer self) { static_cast<Impl*>(self)->Close(); }

  // The window stays while docreg runs: closing it is the close button's request.
  static gboolean OnCloseRequest(GtkWindow*, gpointer self) {
    static_cast<Impl*>(self)->Close();
    return TRUE;
  }
};

std::unique_ptr<GtkDesktop> GtkDesktop::OpenForMessages() {
  if (!InitGtk()) return nullptr;
  return std::unique_ptr<GtkDesktop>(new GtkDesktop(std::make_unique<Impl>()));
}

std::unique_ptr<GtkDesktop> GtkDesktop::Open(const std::string& title,
                                             const std::string& registry) {
  if (!InitGtk()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->window = GTK_WINDOW(gtk_window_new());
  // The message boxes are headed with the program's name, the main window with the register's.
  gtk_window_set_title(impl->window, title.empty() ? kProgramName : title.c_str());
  gtk_window_set_icon_name(impl->window, "docreg");
  gtk_window_set_default_size(impl->window, 460, -1);
  gtk_window_set_resizable(impl->window, FALSE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto set : {gtk_widget_set_margin_start, gtk_widget_set_margin_end,
                   gtk_widget_set_margin_top, gtk_widget_set_margin_bottom})
    set(box, 18);
  GtkWidget* heading = gtk_label_new(title.empty() ? kProgramName : title.c_str());
  gtk_widget_add_css_class(heading, "title-3");
  gtk_label_set_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(box), heading);
  GtkWidget* source = gtk_label_new(registry.c_str());
  gtk_widget_add_css_class(source, "dim-label");
  gtk_label_set_ellipsize(GTK_LABEL(source), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(source), 0);
  gtk_box_append(GTK_BOX(box), source);
  impl->bar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_progress_bar_set_show_text(impl->bar, TRUE);
  gtk_progress_bar_set_text(impl->bar, kPreparing);
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(impl->bar));
  impl->close = gtk_button_new_with_mnemonic(kCloseLabel);
  gtk_widget_set_tooltip_text(impl->close, kCloseTip);
  gtk_widget_set_halign(impl->close, GTK_ALIGN_END);
  gtk_widget_set_sensitive(impl->close, FALSE);
  gtk_box_append(GTK_BOX(box), impl->close);
  gtk_window_set_child(impl->window, box);

  g_signal_connect(impl->close, "clicked", G_CALLBACK(&Impl::OnClicked), impl.get());
  g_signal_connect(impl->window, "close-request", G_CALLBACK(&Impl::OnCloseRequest), impl.get());
  gtk_window_present(impl->window);
  DispatchPending();
  return std::unique_ptr<GtkDesktop>(new GtkDesktop(std::move(impl)));
}

GtkDesktop::GtkDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkDesktop::~GtkDesktop() { CloseMainWindow(); }

platform::HWND GtkDesktop::Handle() const {
  return reinterpret_cast<platform::HWND>(impl_->window);
}

void GtkDesktop::CloseMainWindow() {
  if (!impl_->window) return;
  impl_->on_close = nullptr;
  gtk_window_destroy(std::exchange(impl_->window, nullptr));
  DispatchPending();
}

void GtkDesktop::SetCloseHandler(std::function<void()> on_close) {
  if (!impl_->window) return;
  impl_->on_close = std::move(on_close);
  gtk_widget_set_sensitive(impl_->close, impl_->on_close != nullptr);
  // The button has the focus, so that Enter or the space bar presses it.
  if (impl_->on_close) gtk_widget_grab_focus(impl_->close);
}

void GtkDesktop::ShowProgress(int done, int total, bool saving) {
  if (!impl_->window) return;
  const auto now = std::chrono::steady_clock::now();
  if (!saving && done != 0 && done != total && now - impl_->drawn < kRedrawEvery) {
    DispatchPending();
    return;
  }
  impl_->drawn = now;
  if (impl_->on_close || saving) {
    const std::string text =
        saving ? std::string(kSaving)
               : "Документ " + platform::Thousands(done) + " от " + platform::Thousands(total);
    gtk_progress_bar_set_text(impl_->bar, text.c_str());
    gtk_progress_bar_set_fraction(impl_->bar, total > 0 ? static_cast<double>(done) / total : 0);
  }
  if (saving) {
    gtk_widget_set_sensitive(impl_->close, FALSE);
    // The save blocks the dispatch: let the window show the phase first.
    const auto until = now + kRedrawEvery;
    while (std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
  }
  DispatchPending();
}

std::optional<std::string> GtkDesktop::ChooseFile(const platform::SaveDialogRequest& request) {
  const std::string title = platform::AnsiToUtf8(request.title);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), impl_->Owner(request.owner), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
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
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog*, int response, gpointer a) {
                     static_cast<Answer*>(a)->response = response;
                     static_cast<Answer*>(a)->done = true;
                   }),
                   &answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  WaitUntil(answer.done);
  std::optional<std::string> chosen;
  if (answer.response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(chooser)) {
      if (char* path = g_file_get_path(file)) {
        chosen = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  DispatchPending();
  return chosen;
}

void GtkDesktop::ShowMessage(const std::string& text, platform::HWND owner, bool error) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_message_dialog_new(
      impl_->Owner(owner), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL),
      error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", Lines(text).c_str());
  bool done = false;
  g_signal_connect(box, "response",
                   G_CALLBACK(+[](GtkDialog*, int, gpointer d) { *static_cast<bool*>(d) = true; }),
                   &done);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(box), kProgramName);
  gtk_window_present(GTK_WINDOW(box));
  WaitUntil(done);
  gtk_window_destroy(GTK_WINDOW(box));
  DispatchPending();
}

GtkUserInterface::GtkUserInterface(Options options, GtkDesktop& desktop)
    : TerminalUserInterface(std::move(options), nullptr), desktop_(desktop) {}

void GtkUserInterface::ShowMessage(const platform::AnsiString& text, platform::HWND owner) {
  desktop_.ShowMessage(platform::AnsiToUtf8(text), owner);
}

std::optional<std::string> GtkUserInterface::Ask(const platform::SaveDialogRequest& request) {
  const std::string ext = platform::AnsiToUtf8(request.default_ext);
  for (;;) {
    std::optional<std::string> name = desktop_.ChooseFile(request);
    if (!name || platform::Trim(platform::Utf8ToAnsi(*name)).empty()) return std::nullopt;
    const std::string file = WithDefaultExtension(*name, ext);
    const std::optional<std::string> why = Refuses(file);
    if (!why) return name;
    desktop_.ShowMessage("Cannot write " + file + ": " + *why + ".", request.owner, true);
  }
}

}  // namespace host
