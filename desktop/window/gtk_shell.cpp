#include "desktop/window/gtk_shell.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/core/labels.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/open_url.h"
#include "desktop/shell/page_bridge.h"
#include "desktop/shell/system_quit.h"
#include "desktop/shell/workspace_attach.h"
#include "desktop/window/bridge_workers.h"
#include "desktop/window/gl_policy.h"
#include "desktop/window/gtk_dialogs.h"
#include "desktop/window/page_outbox.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/stop_signals.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

namespace {

// A window manager's title bar, outside the size a window asks for.
constexpr int kWindowFrameAllowance = 40;
// The page's web process reloaded at most this often within the window; after that, a notice.
constexpr size_t kWebEndsReloaded = 3;
constexpr auto kWebEndsWindow = std::chrono::minutes(2);

// A label of the table as GTK takes it (each is a literal: its storage lives for the program).
const char* Text(std::string_view label) { return label.data(); }

// The page is one application served by the program: it navigates nowhere, and plays and
// draws in 3D nothing. The web engine's caches of earlier pages and of fetched resources, and
// its playback and WebGL machinery, would only hold memory. Dictation records the microphone
// (the media stream, the permission below) through Web Audio, so those two stay.
void SpareWebViewMemory(WebKitWebView* view) {
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
}

// Runs `fn` on the window's thread (at once when called there) and returns without waiting.
void OnMainThread(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell : public WindowFramework {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)), workers_(4) {}

  Status Run() {
    g_set_prgname("VUSKHalvane");
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    std::string id;
    if (options_.singleInstanceID) {
      id = gtkApplicationID(*options_.singleInstanceID);
    } else {
      flags = G_APPLICATION_NON_UNIQUE;
    }
    gtk_app_ = gtk_application_new(id.empty() ? nullptr : id.c_str(), flags);
    g_object_set(gtk_app_, "register-session", TRUE, nullptr);
    g_signal_connect(gtk_app_, "startup", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->BuildMenu();
                     }),
                     this);
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->Activate();
                     }),
                     this);
    g_signal_connect(gtk_app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->window_ != nullptr) shell->options_.app->shutdown();
                     }),
                     this);
    char* argv[] = {const_cast<char*>("vusk-desktop"), nullptr};
    const int status = g_application_run(G_APPLICATION(gtk_app_), 1, argv);
    stop_signals_.reset();
    if (outbox_) outbox_->Close();
    if (event_subscription_ != 0) options_.app->events().Unsubscribe(event_subscription_);
    options_.app->windowGone();
    g_object_unref(gtk_app_);
    if (status != 0) return Error::New("the window application ended with status " + std::to_string(status));
    return Ok();
  }

  // ---- WindowFramework ----
  // Every operation does nothing once the window is gone (the shutdown order has then run).
  void SetTitle(const std::string& title) override {
    if (window_ != nullptr) gtk_window_set_title(window_, title.c_str());
  }
  void Show() override {
    if (window_ == nullptr) return;
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }
  void Hide() override {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void Center() override {
    if (window_ == nullptr) return;
    GdkRectangle area{};
    if (!PrimaryArea(&area)) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
      return;
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
  }
  void Move(int x, int y) override {
    if (window_ != nullptr) gtk_window_move(window_, x, y);
  }
  void Maximise() override {
    if (window_ != nullptr) gtk_window_maximize(window_);
  }
  bool IsMaximised() override { return window_ != nullptr && gtk_window_is_maximized(window_); }
  WindowGeometry Geometry() override {
    WindowGeometry g;
    if (window_ == nullptr) return g;
    gtk_window_get_size(window_, &g.width, &g.height);
    gtk_window_get_position(window_, &g.x, &g.y);
    return g;
  }
  std::vector<ScreenSize> Screens() override {
    std::vector<ScreenSize> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle r{};
      gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
      out.push_back({r.width, r.height, r.x, r.y});
    }
    return out;
  }
  void Quit() override {
    OnMainThread([this] { CloseRequested(); });
  }
  // The web view's own menu offers "Reload" (a reload mid-answer), "Back" and "Inspect
  // Element": only the editing entries stay, and no menu at all where there are none.
  static gboolean TrimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: nothing to show
  }
  void OpenInspector() override {
    if (view_ != nullptr) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }
  void InstallSystemQuitHook() override {
    // The program's stop-signal watcher takes them (every thread has them blocked), so GLib's
    // own signal sources would never see one.
    stop_signals_.emplace(std::initializer_list<int>{SIGTERM, SIGINT}, [this](int) {
      markSystemQuitRequested();
      Quit();
    });
    g_signal_connect(gtk_app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       markSystemQuitRequested();
                       static_cast<GtkShell*>(self)->Quit();
                     }),
                     this);
  }

 private:
  // The asked size, no larger than the screen's work area (a 1366×768 laptop under a panel, a
  // small screen): the title bar a window manager adds is left room for.
  std::pair<int, int> FirstSize() {
    GdkRectangle area{};
    if (!PrimaryArea(&area) || area.width <= 0 || area.height <= 0) return {options_.width, options_.height};
    return {std::min(options_.width, area.width), std::min(options_.height, area.height - kWindowFrameAllowance)};
  }

  bool PrimaryArea(GdkRectangle* area) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return false;
    gdk_monitor_get_workarea(monitor, area);
    return true;
  }

  // The window's close button, the Quit item, a signal and the session's end all come here: the
  // close hook decides whether the window only goes to the background.
  void CloseRequested() {
    if (window_ == nullptr || closing_) return;
    // The close notice may be open: a quit (a signal, the session's end) asked meanwhile runs
    // inside its loop and has then closed everything.
    if (options_.app->beforeClose() || closing_) return;
    closing_ = true;
    // Dialogs still open end unanswered, so no loop of theirs outlives the window.
    if (dialogs_) dialogs_->EndAll();
    options_.app->shutdown();
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
    g_application_quit(G_APPLICATION(gtk_app_));
  }

  void BuildMenu() {
    GMenu* bar = g_menu_new();
    GMenu* app_menu = g_menu_new();
    GMenu* file = g_menu_new();
    int i = 0;
    for (const MenuItem& item : options_.menu.file) {
      const std::string action = "file" + std::to_string(i++);
      GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
      g_signal_connect_data(a, "activate",
                            G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer fn) {
                              (*static_cast<std::function<void()>*>(fn))();
                            }),
                            new std::function<void()>(item.action),
                            +[](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
                            GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(a));
      g_object_unref(a);
      const std::string detailed = "app." + action;
      g_menu_append(file, item.label.c_str(), detailed.c_str());
      if (!item.shortcut.empty()) {
        const std::string accel = "<Control>" + AccelKey(item.shortcut.substr(item.shortcut.find('+') + 1));
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gtk_app_, detailed.c_str(), accels);
      }
    }
    // The application menu: hiding goes to the background as a close would; quitting is the
    // File menu's Quit alone (one 退出 in the menus).
    GSimpleAction* hide = g_simple_action_new("appHide", nullptr);
    g_signal_connect(hide, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<GtkShell*>(self)->CloseRequested();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(hide));
    g_object_unref(hide);
    g_menu_append(app_menu, Text(labels::kMenuHideApp), "app.appHide");
    GMenu* edit = g_menu_new();
    struct EditItem {
      std::string_view label;
      const char* command;
    };
    for (const EditItem& item : {EditItem{labels::kMenuUndo, "Undo"}, EditItem{labels::kMenuRedo, "Redo"},
                                 EditItem{labels::kMenuCut, "Cut"}, EditItem{labels::kMenuCopy, "Copy"},
                                 EditItem{labels::kMenuPaste, "Paste"},
                                 EditItem{labels::kMenuSelectAll, "SelectAll"}}) {
      const std::string action = std::string("edit") + item.command;
      GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
      g_signal_connect_data(a, "activate", G_CALLBACK(&GtkShell::EditCommand), new EditAction{this, item.command},
                            +[](gpointer data, GClosure*) { delete static_cast<EditAction*>(data); }, GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(a));
      g_object_unref(a);
      g_menu_append(edit, Text(item.label), ("app." + action).c_str());
    }
    GMenu* window = g_menu_new();
    GSimpleAction* minimise = g_simple_action_new("windowMinimise", nullptr);
    g_signal_connect(minimise, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->window_ != nullptr) gtk_window_iconify(shell->window_);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(minimise));
    g_object_unref(minimise);
    g_menu_append(window, Text(labels::kMenuMinimise), "app.windowMinimise");
    g_menu_append_submenu(bar, Text(labels::kMenuApp), G_MENU_MODEL(app_menu));
    g_menu_append_submenu(bar, Text(labels::kMenuFile), G_MENU_MODEL(file));
    g_menu_append_submenu(bar, Text(labels::kMenuEdit), G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, Text(labels::kMenuWindow), G_MENU_MODEL(window));
    gtk_application_set_menubar(gtk_app_, G_MENU_MODEL(bar));
    for (GMenu* m : {app_menu, file, edit, window, bar}) g_object_unref(m);
  }

  struct EditAction {
    GtkShell* shell;
    std::string command;
  };
  static void EditCommand(GSimpleAction*, GVariant*, gpointer data) {
    auto* edit = static_cast<EditAction*>(data);
    if (edit->shell->view_ != nullptr) webkit_web_view_execute_editing_command(edit->shell->view_, edit->command.c_str());
  }

  static std::string AccelKey(const std::string& key) {
    if (key == ",") return "comma";
    return key;
  }

  void Activate() {
    if (window_ != nullptr) {
      options_.app->secondInstanceLaunch();
      return;
    }
    // Before any widget that takes text exists: it settles the input method.
    const WebKitHardwareAccelerationPolicy drawing = WebViewCompositing();
    window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    gtk_window_set_title(window_, "VUSKHalvane");
    const auto [width, height] = FirstSize();
    gtk_window_set_default_size(window_, width, height);
    GdkGeometry hints{};
    hints.min_width = kMinWindowWidth;
    hints.min_height = kMinWindowHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->CloseRequested();
                       return TRUE;
                     }),
                     this);

    // The page's own storage stays with the program's state; the web view's caches live in the
    // user's cache folder.
    const std::string data_dir = config::JoinPath({options_.app->settings().supportDir, "webkit"});
    const std::string cache_dir = config::JoinPath({config::osUserCacheDir(), "vusk", "webkit"});
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, std::string(kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->ServeScheme(request); },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(kAssetScheme).c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vusk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vusk",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->OnBridgeMessage(value, reply);
                       return TRUE;
                     }),
                     this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_hardware_acceleration_policy(settings, drawing);
    webkit_settings_set_enable_developer_extras(settings, kDeveloperToolsBuilt);
    SpareWebViewMemory(view_);
    const GdkRGBA background{250 / 255.0, 250 / 255.0, 249 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShell::DecidePermission), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::DecidePolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::TrimContextMenu), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::WebProcessEnded), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (event == WEBKIT_LOAD_FINISHED && !shell->dom_ready_) {
                         shell->dom_ready_ = true;
                         shell->options_.app->domReady();
                       }
                     }),
                     this);
    // Files dropped on the page: only paths delivered here may be attached from outside the
    // workspace (AttachDropped). Connected first, so the web view still handles the drop.
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer) {
                       gchar** uris = gtk_selection_data_get_uris(data);
                       for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
                         if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                           windowDroppedPaths().Grant(path);
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    outbox_ = std::make_unique<PageOutbox>(view_);
    event_subscription_ = options_.app->events().Subscribe(
        [this](const std::string& name, const json::Value& payload) { outbox_->Push(name, payload); });
    dialogs_ = std::make_unique<GtkDialogs>(window_);
    options_.app->setDialogs(dialogs_.get());

    options_.app->startup(this);
    const std::string start = std::string(kAssetScheme) + "://app/index.html";
    webkit_web_view_load_uri(view_, start.c_str());
  }

  // The page's web process died (out of memory, a driver fault): the window would keep its last
  // picture and take no click. The page is loaded again (its sign-in is restored as at a start);
  // one that keeps dying is not reloaded for ever: the lawyer is told, with a way to reload.
  static void WebProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->closing_) return;
    log::Warn("desktop", "the page's web process ended; the page is loaded again",
              {{"reason", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crashed"}});
    const auto now = std::chrono::steady_clock::now();
    auto& ends = shell->web_ends_;
    while (!ends.empty() && now - ends.front() > kWebEndsWindow) ends.pop_front();
    ends.push_back(now);
    const std::string start = std::string(kAssetScheme) + "://app/index.html";
    if (ends.size() <= kWebEndsReloaded) {
      webkit_web_view_load_uri(view, start.c_str());
      return;
    }
    const std::string page = std::string(labels::kPageEndedHtmlHead) + "<p>" + std::string(labels::kPageEnded) +
                             "</p><p><a href=\"" + start + "\">" + std::string(labels::kPageReload) + "</a></p></body></html>";
    webkit_web_view_load_html(view, page.c_str(), (std::string(kAssetScheme) + "://app/").c_str());
  }

  // The microphone goes to the program's own page only, and only the microphone: a camera, a
  // screen or a page of any other origin is refused. Other requests keep the web view's default.
  static gboolean DecidePermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    const bool own = uri != nullptr && std::string_view(uri).starts_with(std::string(kAssetScheme) + "://app/");
    const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                                 !webkit_user_media_permission_is_for_video_device(media) &&
                                 !webkit_user_media_permission_is_for_display_device(media);
    if (own && microphone_only) {
      log::Info("desktop", "microphone granted to the program's page for dictation");
      webkit_permission_request_allow(request);
    } else {
      log::Warn("desktop", "media capture refused", {{"own_page", own ? "yes" : "no"}, {"microphone_only", microphone_only ? "yes" : "no"}});
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // Only the program's own pages load in the window; a link to the web opens in the browser.
  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const std::string own = std::string(kAssetScheme) + "://app/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(own)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (target.starts_with("https://") || target.starts_with("http://")) {
      // Off the window's thread: xdg-open may take a while to hand the address on.
      static_cast<GtkShell*>(self)->workers_.Post([target] { (void)openExternal(target); });
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void OnBridgeMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "bridge: the message must be a JSON string");
      return;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    App* app = options_.app;
    workers_.Post([app, js, reply, message = std::move(message)] {
      std::string answer = CallFromPage(app->methods(), message);
      OnMainThread([js, reply, answer = std::move(answer)] {
        JSCValue* result = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
  }

  void ServeScheme(WebKitURISchemeRequest* request) {
    AssetRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    req.path = path != nullptr ? path : "/";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
    }
    AssetResponse resp = options_.assets(req);

    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (resp.file) {
      stream = FileStream(*resp.file, &length);
      if (stream == nullptr) resp = NotFound();
    }
    if (stream == nullptr) {
      GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = static_cast<gint64>(resp.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, resp.status, nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : resp.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        const std::string type = value.substr(0, value.find(';'));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
      }
      soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, out);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // The slice of the file: streamed from the descriptor when it runs to the end of the file,
  // read (it is one range of a preview) when it stops before.
  static GInputStream* FileStream(const FileSlice& slice, gint64* length) {
    *length = slice.length;
    struct stat st {};
    if (::fstat(slice.fd->get(), &st) != 0) return nullptr;
    if (slice.offset + slice.length >= st.st_size) {
      const int fd = ::dup(slice.fd->get());
      if (fd < 0 || ::lseek(fd, slice.offset, SEEK_SET) < 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
      }
      return g_unix_input_stream_new(fd, TRUE);
    }
    std::string bytes(static_cast<size_t>(slice.length), '\0');
    off_t done = 0;
    while (done < slice.length) {
      const ssize_t n = ::pread(slice.fd->get(), bytes.data() + done, slice.length - done, slice.offset + done);
      if (n <= 0) return nullptr;
      done += n;
    }
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
  }

  GtkShellOptions options_;
  BridgeWorkers workers_;
  GtkApplication* gtk_app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkDialogs> dialogs_;
  int event_subscription_ = 0;
  bool dom_ready_ = false;
  bool closing_ = false;
  std::deque<std::chrono::steady_clock::time_point> web_ends_;  // the page's web process's recent ends
  std::optional<StopSignalHandler> stop_signals_;
  std::unique_ptr<PageOutbox> outbox_;  // lives as long as the shell: the page's replies name it
};

// GTK's and WebKit's texts come from their message catalogues, chosen by LANGUAGE.
void UseChineseToolkitTexts() {
  ::setenv("LANGUAGE", "zh_CN:zh", 1);
  // gettext ignores LANGUAGE under the C locale, and a locale that is not installed is the C
  // locale: then the messages' locale becomes C.UTF-8, which leaves everything else as it was.
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  const char* which = !value("LC_ALL").empty() ? "LC_ALL" : "LC_MESSAGES";
  std::string messages = value(which);
  if (messages.empty()) messages = value("LANG");
  locale_t probe = messages.empty() ? nullptr : ::newlocale(LC_MESSAGES_MASK, messages.c_str(), nullptr);
  if (probe != nullptr) ::freelocale(probe);
  if (probe == nullptr || messages == "C" || messages == "POSIX") ::setenv(which, "C.UTF-8", 1);
}

}  // namespace

void StartToolkit() {
  UseChineseToolkitTexts();
  // GTK probes OpenGL as it opens the display: whether the window goes without is decided first.
  DecideDrawingBeforeToolkit();
  (void)gtk_init_check(nullptr, nullptr);
}

Status RunGtkShell(GtkShellOptions options) {
  GtkShell shell(std::move(options));
  return shell.Run();
}

}  // namespace vusk::desktop
