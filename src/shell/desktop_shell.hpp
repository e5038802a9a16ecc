// The running desktop shell on the GTK thread: the web context with the
// private scheme, the window registry, the command bridge of window "main",
// events to the page and the native dialogs.
//
// Everything here runs on the GTK thread; other threads reach it only
// through run_on_gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_call.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/context.hpp"

namespace vtr::lib {
struct AppState;
}

namespace vtr::shell {

// Runs `fn` on the GTK thread: at once when called there, else from the
// main loop.
void run_on_gtk(std::function<void()> fn);
// The GTK thread: the thread that first asks (run_desktop does, at start).
std::thread::id gtk_thread();

enum class WindowEvent { Destroyed };

class DesktopShell {
public:
    DesktopShell(ShellContext context, std::vector<std::string> args, std::string executable, bool automation);

    // Creates the window "main" with the page. Call once, after gtk_init.
    void create_main_window();
    // The state the setup step made; commands reach it from now on.
    void set_app_state(std::shared_ptr<lib::AppState> state) { state_ = std::move(state); }
    std::shared_ptr<lib::AppHandle> app_handle();
    // Gives up the single-instance lock; a restart calls it before it
    // starts the program again.
    void set_instance_release(std::function<void()> release) { release_instance_ = std::move(release); }

    // A web view for a camera window: its own content manager, no bridge,
    // no user scripts. The camera code builds its window around it and
    // registers it.
    WebKitWebView* new_camera_view();
    void register_window(const std::string& label, GtkWindow* window, WebKitWebView* view);

    void close_camera_windows();
    void emit_to(const std::string& label, const std::string& event, const std::string& json_payload);
    void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

private:
    struct Window {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        std::string committed_uri;  // the page shown, from its load's commit
    };

    void on_window_event(const std::string& label, WindowEvent event);
    void serve_scheme_request(WebKitURISchemeRequest* request);
    void on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply);
    std::string label_of(WebKitUserContentManager* manager) const;
    void call_shell(const std::string& label, const BridgeMessage& message, std::unique_ptr<lib::CommandCall> call);
    void open_file_dialog(const std::string& args_json, bool save, std::unique_ptr<lib::CommandCall> call);
    void show_message(const std::string& args_json, std::unique_ptr<lib::CommandCall> call);
    void restart(std::unique_ptr<lib::CommandCall> call);
    WebKitWebView* automation_web_view();

    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);

    ShellContext context_;
    std::vector<std::string> args_;
    std::string executable_;
    bool automation_;
    bool automation_view_taken_ = false;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window> windows_;
    EventSubscriptions subscriptions_;
    std::shared_ptr<lib::AppState> state_;
    std::shared_ptr<lib::AppHandle> handle_;
    std::function<void()> release_instance_;
};

}  // namespace vtr::shell
