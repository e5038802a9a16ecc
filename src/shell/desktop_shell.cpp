#include "shell/desktop_shell.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lib/app.hpp"

namespace vtr::shell {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

class ShellAppHandle : public lib::AppHandle {
public:
    explicit ShellAppHandle(DesktopShell* shell) : shell_(shell) {}
    void close_camera_windows() override {
        run_on_gtk([shell = shell_] { shell->close_camera_windows(); });
    }
    void emit_to(const std::string& label, const std::string& event, const std::string& json_payload) override {
        run_on_gtk([shell = shell_, label, event, json_payload] { shell->emit_to(label, event, json_payload); });
    }

private:
    DesktopShell* shell_;  // lives until the process ends
};

bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// Dropped files belong to the shell, not to the page: without this the web
// view would navigate away from the program's page to the dropped file.
gboolean refuse_file_drag(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
}

gboolean take_file_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

// The path (with query) of a URI under the private scheme.
std::string request_path(const char* uri) {
    std::string_view u = uri ? uri : "";
    auto scheme_end = u.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto path_start = u.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "";
    return std::string(u.substr(path_start));
}

}  // namespace

void run_on_gtk(std::function<void()> fn) {
    // Before the window loop runs, g_main_context_invoke would run `fn` on a
    // calling worker thread; only the GTK thread runs it directly.
    if (std::this_thread::get_id() == gtk_thread()) {
        fn();
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(fn)), delete_task);
}

std::thread::id gtk_thread() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}

DesktopShell::DesktopShell(ShellContext context, std::vector<std::string> args, std::string executable, bool automation)
    : context_(std::move(context)),
      args_(std::move(args)),
      executable_(std::move(executable)),
      automation_(automation),
      handle_(std::make_shared<ShellAppHandle>(this)) {}

std::shared_ptr<lib::AppHandle> DesktopShell::app_handle() { return handle_; }

void DesktopShell::create_main_window() {
    web_context_ = webkit_web_context_new();
    const std::string scheme(kPrivateScheme);
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<DesktopShell*>(self)->serve_scheme_request(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, std::string(kProductName).c_str());
                             webkit_application_info_set_version(info, 1, 3, 4);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                                  return static_cast<DesktopShell*>(self)->automation_web_view();
                                              }),
                                              self);
                         }),
                         this);
    }

    if (!context_.default_icon.empty()) {
        GList* icons = nullptr;
        for (auto* p : context_.default_icon) icons = g_list_append(icons, p);
        gtk_window_set_default_icon_list(icons);
        g_list_free(icons);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string freeze(kFreezePrototypeScript);
    WebKitUserScript* script = webkit_user_script_new(freeze.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<DesktopShell*>(self)->on_bridge_message(manager, value, reply);
                         return TRUE;
                     }),
                     this);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                     "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    const WindowConfig& config = context_.window;
    if (config.shell_handles_file_drops) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(refuse_file_drag), nullptr);
        g_signal_connect(view, "drag-drop", G_CALLBACK(take_file_drop), nullptr);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    register_window(config.label, GTK_WINDOW(window), view);

    webkit_web_view_load_uri(view, config.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

WebKitWebView* DesktopShell::automation_web_view() {
    // The driver's session takes over the main view; the program opens no
    // other window for it.
    auto it = windows_.find(std::string(kMainWindowLabel));
    if (automation_view_taken_ || it == windows_.end()) return nullptr;
    automation_view_taken_ = true;
    return it->second.view;
}

WebKitWebView* DesktopShell::new_camera_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    return view;
}

void DesktopShell::register_window(const std::string& label, GtkWindow* window, WebKitWebView* view) {
    windows_[label] = Window{window, view, {}};
    struct Registration {
        DesktopShell* shell;
        std::string label;
        GtkWindow* window;
    };
    auto* reg = new Registration{this, label, window};
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* r = static_cast<Registration*>(data);
            auto& windows = r->shell->windows_;
            // A later window may have taken the label over.
            auto it = windows.find(r->label);
            if (it != windows.end() && it->second.window == r->window) {
                windows.erase(it);
                r->shell->subscriptions_.clear(r->label);
            }
            r->shell->on_window_event(r->label, WindowEvent::Destroyed);
            if (windows.empty()) gtk_main_quit();
        }),
        reg, [](gpointer data, GClosure*) { delete static_cast<Registration*>(data); }, static_cast<GConnectFlags>(0));
    // The page's window.close(), and the end of an automation session, close the window.
    g_signal_connect(view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }),
                     window);
    auto* reg2 = new Registration{this, label, window};
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            auto* r = static_cast<Registration*>(data);
            if (event != WEBKIT_LOAD_COMMITTED) return;
            auto it = r->shell->windows_.find(r->label);
            if (it == r->shell->windows_.end() || it->second.window != r->window) return;
            // The view's URI changes as soon as a navigation starts, while the
            // old page still runs; calls are judged by the page that is shown.
            const char* uri = webkit_web_view_get_uri(view);
            it->second.committed_uri = uri ? uri : "";
            // A page that loads again has subscribed to nothing yet.
            r->shell->subscriptions_.clear(r->label);
        }),
        reg2, [](gpointer data, GClosure*) { delete static_cast<Registration*>(data); }, static_cast<GConnectFlags>(0));
}

void DesktopShell::on_window_event(const std::string& label, WindowEvent event) {
    if (label == kMainWindowLabel && event == WindowEvent::Destroyed) handle_->close_camera_windows();
}

void DesktopShell::close_camera_windows() {
    std::vector<GtkWindow*> cameras;
    for (const auto& [label, w] : windows_) {
        if (label.starts_with(kCameraWindowPrefix)) cameras.push_back(w.window);
    }
    for (auto* w : cameras) gtk_window_close(w);
}

std::string DesktopShell::label_of(WebKitUserContentManager* manager) const {
    for (const auto& [label, w] : windows_) {
        if (webkit_web_view_get_user_content_manager(w.view) == manager) return label;
    }
    return {};
}

void DesktopShell::emit_to(const std::string& label, const std::string& event, const std::string& json_payload) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !subscriptions_.has_listener(label, event)) return;
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
        !g_utf8_validate(json_payload.data(), static_cast<gssize>(json_payload.size()), nullptr)) {
        spdlog::warn("event {} not sent: not UTF-8", label);
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "eventName", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payloadJson", g_variant_new_string(json_payload.c_str()));
    const std::string body(kEventFunctionBody);
    webkit_web_view_call_async_javascript_function(
        it->second.view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                spdlog::debug("event delivery failed: {}", error->message);
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        nullptr);
}

void DesktopShell::on_second_instance(const std::vector<std::string>& args, const std::string&) {
    auto it = windows_.find(std::string(kMainWindowLabel));
    if (it != windows_.end()) {
        gtk_window_deiconify(it->second.window);
        gtk_window_present(it->second.window);
    }
    auto file = lib::find_export_argument(args);
    if (!file) return;
    emit_to(std::string(kMainWindowLabel), "open-import",
            nlohmann::json(*file).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void DesktopShell::serve_scheme_request(WebKitURISchemeRequest* request) {
    std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    auto served = serve_request(context_.assets, path);
    int status = 200;
    std::string body, type = "text/plain; charset=utf-8";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served) {
        body = std::move(served->body);
        type = served->content_type;
        if (served->content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    } else {
        spdlog::warn("embedded asset not found: {}", path);
        status = 404;
    }
    const gsize size = body.size();
    // The bytes own the buffer until the web view has read it.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    // Headers set here replace the response's own, the content type among them.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace vtr::shell
