/*
 * Shows a web console in its own GTK window and lets its page call native functions. Bind stores a
 * function and injects a script that defines it on the page's window object; a call arrives in
 * OnMessage on the loop's thread, runs on the BindingWorker thread, and its answer returns through
 * OnLoopThread to settle the page's promise. Bindings and Init scripts have to be in place before
 * Navigate, Run then blocks until Terminate, and Destroy ends the worker before the window.
 */
#include "desktop/window/pkulaw_console_webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/window/gl_policy.h"

namespace vusk::desktop {
namespace {

constexpr const char* kHandler = "halvanePkulaw";

// Called on the thread that owns the default main context, fn runs before this returns; otherwise
// it can be queued for the loop. The copy on the heap is deleted by the destroy callback after its
// single run.
void OnLoopThread(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's calls, one at a time, off the loop's thread.
class BindingWorker {
 public:
  BindingWorker() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~BindingWorker() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop(std::stop_token stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
        // A stop wins over waiting jobs: the one in progress ends, the queued ones are not
        // started.
        if (stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so a slow native call does not block Post, which the loop's
      // thread calls.
      job();
    }
  }
  std::mutex mu_;  // guards jobs_
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  // Declared last so that the thread starts once the mutex, condition and queue exist, and is
  // joined before they are destroyed.
  std::jthread thread_;
};

// The start-of-page definition of one binding: a promise of the native answer, fixed on the
// window so the page cannot replace it.
std::string BindingScript(const std::string& name) {
  // As JSON the name is also a valid script string, used both as the property key and in the
  // message. For a binding "save", window.save(5) posts {"name":"save","arg":5}. A missing
  // argument is sent as null, because JSON.stringify would leave out an undefined one.
  const std::string quoted = json::Value(name).dump();
  return "(function(){var "
         "h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
         std::string(kHandler) +
         ";if(!h)return;var post=h.postMessage.bind(h);Object.defineProperty(window," + quoted +
         ",{value:function(arg){return post(JSON.stringify({name:" + quoted +
         ",arg:arg===undefined?null:arg})).then(function(r){return "
         "JSON.parse(r);});},writable:false,"
         "configurable:false});})();";
}

class GtkPkulawWebView : public pkulawHelperWebView {
 public:
  GtkPkulawWebView(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* content,
                   bool visible)
      : window_(window), view_(view), content_(content), visible_(visible) {
    // The signal's detail is the handler name, so messages to other handlers do not come here.
    // Returning TRUE tells WebKit that the reply is taken care of, which allows OnMessage to
    // answer later.
    g_signal_connect(content_,
                     (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<GtkPkulawWebView*>(self)->OnMessage(value, reply);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkPkulawWebView*>(self)->Terminate();
                       // TRUE keeps GTK from destroying the window on a click on its close button:
                       // closing only ends Run, and the window stays until Destroy.
                       return TRUE;
                     }),
                     this);
  }
  ~GtkPkulawWebView() override { Destroy(); }

  Status Bind(const std::string& name, Binding fn) override {
    bindings_[name] = std::move(fn);
    WebKitUserScript* script =
        webkit_user_script_new(BindingScript(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Applies to documents loaded from now on, not to one already open. The manager keeps its own
    // reference, so ours is dropped.
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    return Ok();
  }
  // The page's calls still under way finish first: they use the run that owns this view.
  void Destroy() override {
    worker_.reset();
    // Makes a second call harmless, as when the destructor follows an explicit Destroy.
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    window_ = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  void Dispatch(std::function<void()> fn) override { OnLoopThread(std::move(fn)); }
  void Init(const std::string& js) override {
    WebKitUserScript* script =
        webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  void Navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void Run() override {
    // A hidden console is an offscreen window: realised and drawn, never mapped on a screen.
    gtk_widget_show_all(window_);
    if (visible_) gtk_window_present(GTK_WINDOW(window_));
    // Lets Terminate call gtk_main_quit only while this loop runs, and once per run; a Terminate
    // before Run has no effect.
    running_ = true;
    gtk_main();
    running_ = false;
  }
  // An offscreen window takes its child's size; a shown one starts at it and may be resized.
  void SetSize(int width, int height, int) override {
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    if (!visible_) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  void SetTitle(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  void Terminate() override {
    if (running_) {
      running_ = false;
      gtk_main_quit();
    }
  }

 private:
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Destroy drops the worker first and still runs pending loop events afterwards, so a message
    // can arrive with no thread left to take it.
    if (!worker_) {
      webkit_script_message_reply_return_error_message(reply, "closed");
      return;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s != nullptr ? s : "";
      g_free(s);
    }
    auto msg = json::Parse(text, {.max_bytes = 64 * 1024});
    // The order matters: the name is looked up only after the text has parsed and proved to be an
    // object.
    if (!msg.ok() || !msg->is_object() || !(*msg)["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid binding call");
      return;
    }
    auto it = bindings_.find((*msg)["name"].get<std::string>());
    if (it == bindings_.end()) {
      webkit_script_message_reply_return_error_message(reply, "unknown binding");
      return;
    }
    // A reference is enough for the job: map entries do not move when others are added, and the
    // worker is joined before the map goes.
    const Binding& fn = it->second;
    json::Value arg = (*msg)["arg"];
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // This handler returns before there is an answer, so the reply and the script context each get
    // a reference here, released in the loop callback once the page has been answered.
    webkit_script_message_reply_ref(reply);
    worker_->Post([&fn, js, reply, arg = std::move(arg)] {
      Result<json::Value> answer = fn(arg);
      // WebKit and script objects are touched only on the loop's thread, so the worker hands over
      // just the result. A value travels as JSON text, which the injected script parses back; an
      // error rejects the page's promise with its text.
      OnLoopThread([js, reply, answer = std::move(answer)] {
        if (answer.ok()) {
          JSCValue* result = jsc_value_new_string(js, answer->dump().c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
  }

  GtkWidget* window_;
  // Neither the view nor the content manager is owned here: the window holds the view, and the
  // view holds the manager. Both pointers are good only until Destroy.
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  bool visible_;
  bool running_ = false;
  std::map<std::string, Binding> bindings_;  // filled before the page loads, read only after
  std::unique_ptr<BindingWorker> worker_ = std::make_unique<BindingWorker>();
};

}  // namespace

Result<std::unique_ptr<pkulawHelperWebView>> newPkulawHelperWebView(const std::string& profile,
                                                                    bool visible) {
  // Unlike gtk_init, this returns false when there is no display, so the caller gets an error and
  // the process goes on.
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("create native window");
  // Before any widget that takes text exists: it settles the input method.
  const WebKitHardwareAccelerationPolicy drawing = WebViewCompositing();
  GtkWidget* window = visible ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_offscreen_window_new();
  if (window == nullptr) return Error::New("create native window");
  // This account's PKULaw session: cookies and site data in its own folder, nothing shared.
  const std::string data_dir = profile + "/data";
  const std::string cache_dir = profile + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (profile + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Without this registration the page has no such message handler, and each binding's script
  // returns before defining anything.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  if (view == nullptr) {
    g_object_unref(content);
    gtk_widget_destroy(window);
    return Error::New("create webview");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, drawing);
  // The container takes over the new view's floating reference, so destroying the window releases
  // the view too.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  auto out = std::make_unique<GtkPkulawWebView>(window, view, content, visible);
  // The view has its own reference by now, and the constructor above has already connected its
  // signal.
  g_object_unref(content);
  return std::unique_ptr<pkulawHelperWebView>(std::move(out));
}

}  // namespace vusk::desktop
