#include "desktop/window/gtk_dialogs.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string_view>

#include "desktop/core/labels.h"

namespace vusk::desktop {

namespace {

// A label of the table as GTK takes it (each is a literal: its storage lives for the program).
const char* Text(std::string_view label) { return label.data(); }

std::mutex hook_mu;  // guards shown_hook
std::function<void(GtkDialog*)> shown_hook;

// Runs `fn` on the thread of the default main context and waits for its answer.
template <typename T>
T OnWindowThread(std::function<T()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> answer;
  };
  Job job{std::move(fn), {}};
  std::future<T> answer = job.answer.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->answer.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      &job);
  return answer.get();
}

// Room a window manager's title bar and frame take beyond a dialog's own size.
constexpr int kFrameAllowance = 40;
constexpr int kMargin = 8;

// A dialog no larger than the work area of the screen it opens on, and inside it: a chooser's
// own size (or the one it kept from its last use) is larger than a 1024×700 screen.
void FitWorkArea(GtkWindow* dialog) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkMonitor* monitor = nullptr;
  if (GtkWindow* parent = gtk_window_get_transient_for(dialog)) {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(parent))) {
      monitor = gdk_display_get_monitor_at_window(display, native);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int room_w = area.width - 2 * kMargin, room_h = area.height - kFrameAllowance - 2 * kMargin;
  if (room_w <= 0 || room_h <= 0) return;
  int w = 0, h = 0;
  gtk_window_get_size(dialog, &w, &h);
  w = std::min(w, room_w);
  h = std::min(h, room_h);
  gtk_window_resize(dialog, w, h);
  gtk_window_move(dialog, area.x + (area.width - w) / 2, area.y + kFrameAllowance / 2 + (area.height - kFrameAllowance - h) / 2);
}

int RunShown(GtkDialog* dialog, GtkDialogs::Open& open) {
  // Once the program quits no dialog opens: the caller has the dismissed answer at once.
  if (open.ended) return GTK_RESPONSE_DELETE_EVENT;
  // Sized when realized (a chooser then has the size it kept) and again as it is mapped.
  for (const char* signal : {"realize", "map"}) {
    g_signal_connect_after(dialog, signal, G_CALLBACK(+[](GtkWidget* w, gpointer) { FitWorkArea(GTK_WINDOW(w)); }),
                           nullptr);
  }
  g_signal_connect(dialog, "show", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     std::function<void(GtkDialog*)> hook;
                     {
                       std::lock_guard lock(hook_mu);
                       hook = shown_hook;
                     }
                     if (hook) {
                       // After the dialog's own loop has started, so a response ends it.
                       g_idle_add_full(
                           G_PRIORITY_LOW,
                           [](gpointer d) -> gboolean {
                             std::function<void(GtkDialog*)> h;
                             {
                               std::lock_guard lock(hook_mu);
                               h = shown_hook;
                             }
                             if (h) h(GTK_DIALOG(d));
                             return G_SOURCE_REMOVE;
                           },
                           g_object_ref(w), g_object_unref);
                     }
                   }),
                   nullptr);
  open.dialogs.insert(dialog);
  const int response = gtk_dialog_run(dialog);
  open.dialogs.erase(dialog);
  return response;
}

GtkMessageType MessageType(DialogKind kind) {
  switch (kind) {
    case DialogKind::kWarning: return GTK_MESSAGE_WARNING;
    case DialogKind::kError: return GTK_MESSAGE_ERROR;
    case DialogKind::kQuestion: return GTK_MESSAGE_QUESTION;
    case DialogKind::kInfo: break;
  }
  return GTK_MESSAGE_INFO;
}

// GTK lists the process's working folder among a chooser's places as the chooser is mapped; the
// program's is its own internal folder (the global workspace), no place of the lawyer's.
void DropWorkingFolderPlace(GtkFileChooser* chooser) {
  g_signal_connect_after(chooser, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                           if (gchar* cwd = g_get_current_dir()) {
                             (void)gtk_file_chooser_remove_shortcut_folder(GTK_FILE_CHOOSER(widget), cwd, nullptr);
                             g_free(cwd);
                           }
                         }),
                         nullptr);
}

Result<std::string> RunChooser(GtkWindow* parent, GtkFileChooserAction action, const FileDialogOptions& options,
                               const char* accept, GtkDialogs::Open& open) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent, action, Text(labels::kDialogCancel), GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  DropWorkingFolderPlace(chooser);
  if (!options.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    if (!options.filterPattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();  // the chooser takes it over
      gtk_file_filter_set_name(filter, options.filterName.c_str());
      gtk_file_filter_add_pattern(filter, options.filterPattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
  }
  std::string chosen;
  if (RunShown(GTK_DIALOG(dialog), open) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      chosen = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Several files (one with `single`); each filter's patterns are separated by ";".
std::vector<std::string> RunOpenChooser(GtkWindow* parent, const FileDialogOptions& options, GtkDialogs::Open& open) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  DropWorkingFolderPlace(chooser);
  gtk_file_chooser_set_select_multiple(chooser, options.single ? FALSE : TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
  for (const auto& [name, patterns] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // the chooser takes it over
    gtk_file_filter_set_name(filter, name.c_str());
    size_t start = 0;
    while (start <= patterns.size()) {
      const size_t end = patterns.find(';', start);
      const std::string p = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::vector<std::string> chosen;
  if (RunShown(GTK_DIALOG(dialog), open) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

void GtkDialogs::EndAll() {
  open_.ended = true;
  // Copied: a response may end a loop that then takes its dialog out of the set.
  const std::set<GtkDialog*> open = open_.dialogs;
  for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

void GtkDialogs::SetShownHook(std::function<void(GtkDialog*)> hook) {
  std::lock_guard lock(hook_mu);
  shown_hook = std::move(hook);
}

Result<std::string> GtkDialogs::Message(const MessageDialogOptions& options) {
  return OnWindowThread<Result<std::string>>([&]() -> Result<std::string> {
    std::vector<std::string> buttons = options.buttons.empty() ? std::vector<std::string>{std::string(labels::kDialogOK)} : options.buttons;
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, MessageType(options.kind), GTK_BUTTONS_NONE,
                                               "%s", options.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (!options.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
    }
    for (size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
      if (buttons[i] == options.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
    const int response = RunShown(GTK_DIALOG(dialog), open_);
    gtk_widget_destroy(dialog);
    if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
    // Dismissed (Escape, the close button): the cancel button's answer.
    return options.cancelButton.empty() ? buttons.back() : options.cancelButton;
  });
}

Result<std::string> GtkDialogs::ChooseFolder(const FileDialogOptions& options) {
  return OnWindowThread<Result<std::string>>(
      [&] { return RunChooser(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, Text(labels::kDialogChoose), open_); });
}

Result<std::string> GtkDialogs::ChooseSaveFile(const FileDialogOptions& options) {
  return OnWindowThread<Result<std::string>>(
      [&] { return RunChooser(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, options, Text(labels::kDialogSave), open_); });
}

Result<std::vector<std::string>> GtkDialogs::ChooseOpenFiles(const FileDialogOptions& options) {
  return OnWindowThread<Result<std::vector<std::string>>>(
      [&]() -> Result<std::vector<std::string>> { return RunOpenChooser(parent_, options, open_); });
}

}  // namespace vusk::desktop
