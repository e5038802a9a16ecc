#include "shell/windows.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/native_dialogs.hpp"
#include "text/controls.hpp"
#include "text/file_name.hpp"
#include "text/origin.hpp"

namespace vtr::shell {

namespace {

constexpr std::string_view kSaveDownloadTitle = "Download speichern";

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

// The page's alert and confirm become native boxes over the view's window.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return show_script_dialog(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, dialog) ? TRUE : FALSE;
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

// A URL of the camera's proxy, or a blob that a page of the proxy made.
bool on_camera_origin(std::string_view uri, const std::string& origin) {
    if (uri.starts_with("blob:")) uri.remove_prefix(5);
    return text::url_in_origin(uri, origin);
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// A camera window stays on its proxy: a navigation (of the page or of a
// frame) to any other URL and a new window are refused. about:blank and
// about:srcdoc frames take the origin of their parent. An answer of the
// proxy that is an attachment or that the view cannot show becomes a
// download, as in a browser; one from anywhere else is refused.
gboolean decide_camera_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
    const std::string& origin = *static_cast<const std::string*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string_view uri = raw ? raw : "";
            if (on_camera_origin(uri, origin) || uri == "about:blank" || uri == "about:srcdoc") {
                webkit_policy_decision_use(decision);
            } else {
                spdlog::warn("camera window: navigation to {} refused", uri);
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* decided = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(decided);
            const char* raw = webkit_uri_response_get_uri(response);
            const std::string_view uri = raw ? raw : "";
            if (!is_attachment(response) && webkit_response_policy_decision_is_mime_type_supported(decided)) {
                webkit_policy_decision_use(decision);
            } else if (on_camera_origin(uri, origin)) {
                webkit_policy_decision_download(decision);
            } else {
                spdlog::warn("camera window: download refused: {}", uri);
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        default: return FALSE;
    }
}

// The URL a download fetches, "" when WebKit has none.
std::string_view download_uri(WebKitDownload* download) {
    const char* raw = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return raw ? raw : "";
}

// The name a download is offered under: WebKit's suggestion (from the
// answer's Content-Disposition), else the last segment of the URL's path,
// either made into a name the file system takes.
std::string download_name(WebKitDownload* download, const char* suggested) {
    if (suggested && *suggested) return text::file_name_for_saving(suggested);
    const std::string raw(download_uri(download));
    std::string segment;
    // Encoded: the path's escapes are decoded once, by last_path_segment.
    if (GUri* uri = raw.empty() ? nullptr : g_uri_parse(raw.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
        segment = text::last_path_segment(g_uri_get_path(uri));
        g_uri_unref(uri);
    }
    return text::file_name_for_saving(segment);
}

std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : g_get_home_dir();
}

GtkWindow* download_window(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    return toplevel && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// The save dialog decides where the download goes; it waits meanwhile, and
// a cancelled dialog cancels it.
gboolean ask_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    FileDialogOptions options;
    options.title = std::string(kSaveDownloadTitle);
    options.default_path = download_folder() + "/" + download_name(download, suggested);
    g_object_ref(download);
    show_file_dialog(download_window(download), FileDialogKind::Save, options,
                     [download](std::vector<std::string> paths) {
                         char* uri = paths.empty() ? nullptr : g_filename_to_uri(paths[0].c_str(), nullptr, nullptr);
                         if (uri) {
                             webkit_download_set_destination(download, uri);
                         } else {
                             webkit_download_cancel(download);
                         }
                         g_free(uri);
                         g_object_unref(download);
                     });
    return TRUE;
}

// Set on a download that failed or was cancelled: "finished" follows
// either, and is no end of a whole download then.
constexpr const char* kDownloadFailed = "vtr-download-failed";

void tell_download_failure(WebKitDownload* download, const std::string& reason) {
    spdlog::warn("camera window: download of {} failed: {}", download_uri(download), reason);
    MessageDialogArgs box;
    box.kind = MessageKind::Error;
    box.message = "Der Download ist fehlgeschlagen: " + reason;
    show_message_box(download_window(download), box, [] {});
}

void report_download_failure(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    tell_download_failure(download, error->message);
}

// How much less arrived than the answer announced, for an answer that
// announced the length of what is saved (a Content-Length without a
// Content-Encoding); none when all of it came or nothing was announced.
std::optional<std::string> missing_bytes(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return std::nullopt;
    const auto announced = static_cast<guint64>(soup_message_headers_get_content_length(headers));
    const guint64 received = webkit_download_get_received_data_length(download);
    if (received == announced) return std::nullopt;
    return "es kamen " + std::to_string(received) + " von " + std::to_string(announced) + " Bytes an";
}

// A download that ended short is not kept under its name as if it were whole.
void check_finished_download(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), kDownloadFailed)) return;
    auto missing = missing_bytes(download);
    if (!missing) return;
    if (const char* destination = webkit_download_get_destination(download)) {
        GFile* file = g_file_new_for_uri(destination);
        GError* error = nullptr;
        if (!g_file_delete(file, nullptr, &error)) {
            spdlog::warn("camera window: short download {} not removed: {}", destination, error->message);
            g_error_free(error);
        }
        g_object_unref(file);
    }
    tell_download_failure(download, *missing);
}

void on_camera_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    const std::string& origin = *static_cast<const std::string*>(data);
    const std::string_view uri = download_uri(download);
    if (!on_camera_origin(uri, origin)) {
        spdlog::warn("camera window: download refused: {}", uri);
        webkit_download_cancel(download);
        return;
    }
    // The save dialog has asked before a file is replaced.
    webkit_download_set_allow_overwrite(download, TRUE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(ask_download_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(report_download_failure), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(check_finished_download), nullptr);
}

// What a window's signal handlers need to find their window again.
struct Registration {
    Windows* windows;
    std::string label;
    GtkWindow* window;
};

void delete_registration(gpointer data, GClosure*) { delete static_cast<Registration*>(data); }

}  // namespace

Windows::Windows(const ShellContext& context, bool automation, WindowHooks hooks)
    : context_(context), automation_(automation), hooks_(std::move(hooks)) {}

void Windows::create_main_window(const std::function<void(WebKitUserContentManager*)>& attach_bridge) {
    web_context_ = webkit_web_context_new();
    const std::string scheme(kPrivateScheme);
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Windows*>(self)->serve_scheme_request(request);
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
                                                  return static_cast<Windows*>(self)->automation_web_view();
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
    attach_bridge(content);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                     "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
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

WebKitWebView* Windows::automation_web_view() {
    // The driver's session takes over the main view; the program opens no
    // other window for it.
    auto it = windows_.find(std::string(kMainWindowLabel));
    if (automation_view_taken_ || it == windows_.end()) return nullptr;
    automation_view_taken_ = true;
    return it->second.view;
}

WebKitWebView* Windows::new_camera_view(const std::string& origin) {
    // Cookies of 127.0.0.1 ignore the port: in a shared jar one camera's
    // session cookie would reach, and replace, another camera's.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_signal_connect_data(
        context, "download-started", G_CALLBACK(on_camera_download), new std::string(origin),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, static_cast<GConnectFlags>(0));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // The view's context lives as long as the view.
    g_object_set_data_full(G_OBJECT(view), "vtr-camera-context", context, g_object_unref);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(decide_camera_policy), new std::string(origin),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, static_cast<GConnectFlags>(0));
    return view;
}

std::optional<std::string> Windows::open_camera_window(const std::string& label, const std::string& title,
                                                       const std::string& url, const std::string& origin, int width,
                                                       int height) {
    if (windows_.count(label)) {
        present(label);
        return std::nullopt;
    }
    if (!label.starts_with(kCameraWindowPrefix)) return "„" + label + "“ ist keine Kennung eines Kamerafensters";
    if (!text::url_in_origin(url, origin)) return "die Adresse liegt nicht auf dem Kamera-Proxy";
    WebKitWebView* view = new_camera_view(origin);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), text::single_line(title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    register_window(label, GTK_WINDOW(window), view);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return std::nullopt;
}

void Windows::register_window(const std::string& label, GtkWindow* window, WebKitWebView* view) {
    windows_[label] = Window{window, view, {}};
    g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              auto* r = static_cast<Registration*>(data);
                              r->windows->on_destroyed(r->label, r->window);
                          }),
                          new Registration{this, label, window}, delete_registration, static_cast<GConnectFlags>(0));
    // The page's window.close(), and the end of an automation session, close the window.
    g_signal_connect(view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }),
                     window);
    g_signal_connect_data(view, "load-changed",
                          G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                              auto* r = static_cast<Registration*>(data);
                              if (event == WEBKIT_LOAD_COMMITTED) r->windows->on_committed(r->label, r->window, view);
                          }),
                          new Registration{this, label, window}, delete_registration, static_cast<GConnectFlags>(0));
}

void Windows::on_destroyed(const std::string& label, GtkWindow* window) {
    // A later window may have taken the label over.
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.window == window) {
        windows_.erase(it);
        if (hooks_.removed) hooks_.removed(label);
    }
    if (hooks_.event) hooks_.event(label, WindowEvent::Destroyed);
    if (windows_.empty()) gtk_main_quit();
}

void Windows::on_committed(const std::string& label, GtkWindow* window, WebKitWebView* view) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.window != window) return;
    // The view's URI changes as soon as a navigation starts, while the old
    // page still runs; calls are judged by the page that is shown.
    const char* uri = webkit_web_view_get_uri(view);
    it->second.committed_uri = uri ? uri : "";
    if (hooks_.page_loaded) hooks_.page_loaded(label);
}

void Windows::close_camera_windows() {
    std::vector<GtkWindow*> cameras;
    for (const auto& [label, w] : windows_) {
        if (label.starts_with(kCameraWindowPrefix)) cameras.push_back(w.window);
    }
    for (auto* w : cameras) gtk_window_close(w);
}

void Windows::present(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gtk_window_deiconify(it->second.window);
    gtk_window_present(it->second.window);
}

GtkWindow* Windows::window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.window;
}

WebKitWebView* Windows::view(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.view;
}

std::string Windows::shown_page(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? std::string() : it->second.committed_uri;
}

std::string Windows::label_of(WebKitUserContentManager* manager) const {
    for (const auto& [label, w] : windows_) {
        if (webkit_web_view_get_user_content_manager(w.view) == manager) return label;
    }
    return {};
}

void Windows::serve_scheme_request(WebKitURISchemeRequest* request) {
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
