// The running desktop shell: the windows with their views (windows.hpp),
// the command bridge of their pages (bridge.hpp) and the program's handle
// on both, joined here with the program's reactions to window events and
// second starts.
//
// Everything here runs on the GTK thread; other threads reach it only
// through run_on_gtk (gtk_thread.hpp) or the app handle.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/command_call.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/windows.hpp"

namespace vtr::lib {
struct AppState;
}

namespace vtr::shell {

class DesktopShell {
public:
    DesktopShell(ShellContext context, std::vector<std::string> args, std::string executable, bool automation);

    // Creates the window "main" with the page. Call once, after gtk_init.
    void create_main_window();
    // The state the setup step made; commands reach it from now on.
    void set_app_state(std::shared_ptr<lib::AppState> state) { bridge_.set_app_state(std::move(state)); }
    std::shared_ptr<lib::AppHandle> app_handle();
    // Gives up the single-instance lock; a restart calls it before it
    // starts the program again.
    void set_instance_release(std::function<void()> release) { bridge_.set_instance_release(std::move(release)); }

    // Opens the camera window (windows.hpp) or focuses the open one; the
    // error text when it cannot be built.
    std::optional<std::string> open_camera_window(const lib::CameraWindow& w) {
        return windows_.open_camera_window(w.label, w.title, w.url, w.origin, w.width, w.height);
    }

    void close_camera_windows() { windows_.close_camera_windows(); }
    void emit_to(const std::string& label, const std::string& event, const std::string& json_payload) {
        bridge_.emit_to(label, event, json_payload);
    }
    void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

private:
    void on_window_event(const std::string& label, WindowEvent event);

    ShellContext context_;
    Windows windows_;
    Bridge bridge_;
    std::shared_ptr<lib::AppHandle> handle_;
};

}  // namespace vtr::shell
