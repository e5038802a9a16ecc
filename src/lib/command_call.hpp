// One call of the front end's command bridge, as the shell hands it over.
//
// The shell owns the transport (WebKit's script message with reply); the
// command layer only sees this interface, so tests drive every command
// without a window. A call is answered exactly once, by resolve or reject,
// from any thread: the shell carries the answer over to the GTK thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vtr::lib {

class CommandCall {
public:
    virtual ~CommandCall() = default;

    // The command name exactly as the page sent it.
    virtual const std::string& name() const = 0;
    // The argument object as JSON text (the shell serialises what the page sent).
    virtual const std::string& args_json() const = 0;
    // Label of the window that made the call ("main" for the program's own page).
    virtual const std::string& window_label() const = 0;

    // Resolves the call with a JSON value given as JSON text.
    virtual void resolve(std::string json_value) = 0;
    // Rejects the call; the page receives `text` as a JSON string.
    virtual void reject(std::string text) = 0;
};

// A camera's web-interface window: its page is the camera's web proxy, and
// no navigation may leave the proxy's origin.
struct CameraWindow {
    std::string label;
    std::string title;
    std::string url;
    // "http://127.0.0.1:{port}" of the proxy.
    std::string origin;
    // Inner size in logical pixels.
    int width = 0;
    int height = 0;
};

// What the command bodies need of the running shell. Every method may be
// called from any thread; the shell marshals onto its own.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Asks every window whose label begins with "cam-" to close; does not wait.
    virtual void close_camera_windows() = 0;
    // Opens the window, or unminimises and focuses the window already open
    // under its label (which is not navigated again; failures of that are
    // ignored). `done` runs once, on any thread: none when the window is
    // shown, else the shell's text why it could not be built.
    virtual void open_camera_window(CameraWindow window, std::function<void(std::optional<std::string>)> done) = 0;
    // Sends an event with a JSON payload (given as JSON text) to the window `label`.
    virtual void emit_to(const std::string& label, const std::string& event, const std::string& json_payload) = 0;
};

}  // namespace vtr::lib
