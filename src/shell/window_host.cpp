// The window module: a GTK window around a WebKit view that serves the interface from memory
// and passes the page's bridge messages to the program. Built as libtovra-window.so.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/window_icon.h"
#include "shell/window_main_queue.h"
#include "shell/window_module.h"

namespace shell {
namespace {

constexpr const char* kScheme = "tovra";
constexpr const char* kStartURI = "tovra://app/";

template <typename T>
gpointer Ptr(T* p) {
  return static_cast<gpointer>(p);
}

// The window's state shared with work that may outlive it (replies, quit requests).
struct WindowState {
  GtkWidget* window = nullptr;    // only touched on the GTK thread; null once destroyed
  WebKitWebView* view = nullptr;  // likewise
};

// Runs one window for a single tovra_window_run call. The constructor installs quit and emit on
// the context, Run builds the web context, view and window and spins the GTK loop, and every
// static callback gets this object as user data, so it must outlive gtk_main.
class WindowRun {
 public:
  explicit WindowRun(const WindowModuleArgs& args)
      : args_(args), options_(*args.options), context_(*args.context) {
    // Copying the shared_ptr lets the quit and emit closures keep WindowState alive after this
    // object is gone; they check its null pointers instead of touching freed widgets.
    auto state = state_;
    context_.quit = [state] {
      // quit may be called from any thread, so the close is queued for the GTK thread.
      // gtk_window_close still goes through delete-event, which means before_close can refuse it.
      QueueOnMainContext([state] {
        if (state->window != nullptr) gtk_window_close(GTK_WINDOW(state->window));
      });
    };
    // The bridge script hands each event to the page's subscribers; an event for a page that is
    // gone or not yet loaded is dropped, as the page reads the whole state when it loads.
    context_.emit = [state](const std::string& name, const nlohmann::json& data) {
      // The name is JSON-encoded so it becomes a quoted literal, and invalid UTF-8 in data is
      // replaced instead of thrown on. For example, name x with data {"a":1} yields
      // __deliver("x",{"a":1}).
      std::string script =
          "window.__tovraBridge&&window.__tovraBridge.__deliver&&"
          "window.__tovraBridge.__deliver(" +
          nlohmann::json(name).dump() + "," +
          data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
      QueueOnMainContext([state, script = std::move(script)] {
        if (state->view == nullptr) return;
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      });
    };
  }

  bool Run(std::string& error) {
    if (!gtk_init_check(nullptr, nullptr)) {
      error = "cannot open the display for the window";
      return false;
    }
    WebKitWebContext* web_context = NewWebContext();
    WebKitUserContentManager* content = NewContentManager();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so ours is released now;
    // web_context stays referenced until after the loop.
    g_object_unref(content);
    ConfigureView(WEBKIT_WEB_VIEW(view));

    GtkWidget* window = NewWindow();
    gtk_container_add(GTK_CONTAINER(window), view);
    state_->window = window;
    state_->view = WEBKIT_WEB_VIEW(view);
    gtk_widget_show_all(window);

    // startup runs once the window is shown, before the first load begins.
    if (options_.callbacks.startup) options_.callbacks.startup(context_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartURI);
    gtk_main();

    // Calls still running finish; their replies, queued for this thread, land on a page that
    // is gone. So does what the shutdown sends.
    args_.finish_messages();
    // Draining here runs the queued replies, which releases their reply and JSC references before
    // the web context is dropped.
    DrainMainContext();
    g_object_unref(web_context);
    if (options_.callbacks.shutdown) options_.callbacks.shutdown(context_);
    // Anything shutdown queued runs here. By now emit finds view null and quit finds window null,
    // so both do nothing.
    DrainMainContext();
    return true;
  }

 private:
  WebKitWebContext* NewWebContext() {
    const std::string& folder = options_.window.data_folder;
    // With data_folder "app", the data goes under the user data folder as app/webview, and the
    // cache likewise under the user cache folder.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), folder.c_str(), "webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), folder.c_str(), "webview", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(web_context, kScheme, &WindowRun::ServeFile, Ptr(this),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Marking the scheme secure and CORS-enabled lets pages served from it count as a secure
    // origin and make CORS requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return web_context;
  }

  WebKitUserContentManager* NewContentManager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(args_.user_script);
    // Injected into the top frame only, before any page script runs, so the page always finds the
    // bridge.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(args_.message_handler);
    // Registering with reply makes each message arrive on the detailed signal below together with
    // a reply object, which OnMessage completes later.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&WindowRun::OnMessage), Ptr(this));
    return content;
  }

  void ConfigureView(WebKitWebView* view) {
    const RGBA& bg = options_.window.background;
    // Channels run 0 to 255 and are scaled to GdkRGBA's 0 to 1. A transparent web view forces
    // alpha to 0, so 255,255,255,255 becomes white at alpha 0.
    const GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0,
                        options_.window.transparent_webview ? 0.0 : bg.a / 255.0};
    webkit_web_view_set_background_color(view, &color);
    g_signal_connect(view, "load-changed", G_CALLBACK(&WindowRun::OnLoadChanged), Ptr(this));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WindowRun::OnDecidePolicy), Ptr(this));
  }

  GtkWidget* NewWindow() {
    const WindowSettings& settings = options_.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, settings.title.c_str());
    gtk_window_set_default_size(w, settings.width, settings.height);
    gtk_window_set_resizable(w, settings.resizable);
    GdkGeometry geometry{};
    int hints = 0;
    // A minimum size is hinted when either side is set, and a maximum only when both are.
    if (settings.min_width > 0 || settings.min_height > 0) {
      geometry.min_width = settings.min_width;
      geometry.min_height = settings.min_height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width > 0 && settings.max_height > 0) {
      geometry.max_width = settings.max_width;
      geometry.max_height = settings.max_height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) {
      gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    GdkPixbuf* icon = NewWindowIcon(256);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
    g_signal_connect(window, "delete-event", G_CALLBACK(&WindowRun::OnDelete), Ptr(this));
    g_signal_connect(window, "destroy", G_CALLBACK(&WindowRun::OnDestroy), Ptr(this));
    return window;
  }

  static void ServeFile(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto file = self->args_.find_file(path != nullptr ? path : "/");
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes live for the whole process, so the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
    // content_type is copied because a string_view need not be NUL-terminated.
    const std::string type(file->content_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()),
                                     type.c_str());
    g_object_unref(stream);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    // Both references are taken before the message is handed off, because the reply may come later
    // from another thread. The queued lambda returns the body as a JS string and drops both
    // references on the GTK thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    self->args_.message(std::move(message), [reply, js](std::string body) {
      QueueOnMainContext([reply, js, body = std::move(body)] {
        JSCValue* result = jsc_value_new_string(js, body.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    // TRUE tells WebKit the reply will come later through the reference held above.
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->options_.callbacks.dom_ready) {
      self->options_.callbacks.dom_ready(self->context_);
    }
  }

  // The page stays on the embedded interface; the program decides where other addresses go.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Any other decision type, such as a response, gets WebKit's default handling.
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri != nullptr ? uri : "";
    if (target.starts_with(std::string(kScheme) + ":") &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    self->args_.navigate_away(std::move(target));
    return TRUE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    const auto& before_close = self->options_.callbacks.before_close;
    // TRUE stops the close, and with no before_close the window closes.
    return before_close && before_close(self->context_) ? TRUE : FALSE;
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowRun*>(data);
    // Clearing the shared pointers turns later queued quit and emit work into no-ops.
    // gtk_main_quit then lets Run carry on past gtk_main.
    self->state_->window = nullptr;
    self->state_->view = nullptr;
    gtk_main_quit();
  }

  const WindowModuleArgs& args_;
  const HostOptions& options_;
  Context& context_;
  std::shared_ptr<WindowState> state_ = std::make_shared<WindowState>();
};

}  // namespace
}  // namespace shell

// C linkage lets dlsym find the entry under kWindowModuleEntry. The static_assert keeps its type
// equal to WindowModuleEntry, the type the loader casts to.
extern "C" __attribute__((visibility("default"))) bool tovra_window_run(
    const shell::WindowModuleArgs& args, std::string& error);
static_assert(std::is_same_v<decltype(tovra_window_run), shell::WindowModuleEntry>);

bool tovra_window_run(const shell::WindowModuleArgs& args, std::string& error) {
  shell::WindowRun run(args);
  return run.Run(error);
}
