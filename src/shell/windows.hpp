// The program's windows and their web views: the web context with the
// private scheme that serves the embedded front end, the window "main", the
// camera windows (each with a web context of its own) and the registry that
// finds a window by its label.
//
// The registry knows nothing of the calls the pages make; whoever needs to
// learn of a page that loads or a window that goes away gives it hooks.
// GTK thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shell/context.hpp"

namespace vtr::shell {

enum class WindowEvent { Destroyed };

struct WindowHooks {
    // A new page was committed in the window `label`.
    std::function<void(const std::string& label)> page_loaded;
    // The window `label` left the registry (it was destroyed and no later
    // window had taken its label over).
    std::function<void(const std::string& label)> removed;
    // Every event of every registered window, after the registry has
    // followed it.
    std::function<void(const std::string& label, WindowEvent event)> event;
};

class Windows {
public:
    // `context` must outlive the registry.
    Windows(const ShellContext& context, bool automation, WindowHooks hooks);

    // Creates the web context and the window "main" with the page; `attach_bridge`
    // gives the page's content manager its command bridge before the page
    // loads. Call once, after gtk_init.
    void create_main_window(const std::function<void(WebKitUserContentManager*)>& attach_bridge);

    // A web view for a camera window: a web context of its own that keeps
    // nothing on disk (its own cookie jar, no private scheme), its own
    // content manager (no bridge, no user scripts), and a navigation policy
    // that admits only URLs on `origin`: no other page, no new window. A
    // download from `origin` asks where to save it (the user's download
    // folder and the suggested name first) and tells of its failure in a
    // box of the window; a download from anywhere else is refused.
    WebKitWebView* new_camera_view(const std::string& origin);
    // Builds and shows the camera window `label`, or, when one is open under
    // that label, unminimises and focuses it; the error text when it cannot
    // be built.
    std::optional<std::string> open_camera_window(const std::string& label, const std::string& title,
                                                  const std::string& url, const std::string& origin, int width,
                                                  int height);
    // The window loop ends when the last registered window is destroyed.
    void register_window(const std::string& label, GtkWindow* window, WebKitWebView* view);

    // Asks every camera window to close; does not wait.
    void close_camera_windows();
    // Unminimises and focuses the window `label`, if there is one.
    void present(const std::string& label);

    // Nothing (null or empty) when no window has the label.
    GtkWindow* window(const std::string& label) const;
    WebKitWebView* view(const std::string& label) const;
    // The URI of the page the window shows: the last committed load, never
    // a navigation still under way.
    std::string shown_page(const std::string& label) const;
    // The label of the window whose view uses `manager`; empty for none.
    std::string label_of(WebKitUserContentManager* manager) const;

private:
    struct Window {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        std::string committed_uri;
    };

    void serve_scheme_request(WebKitURISchemeRequest* request);
    WebKitWebView* automation_web_view();
    void on_destroyed(const std::string& label, GtkWindow* window);
    void on_committed(const std::string& label, GtkWindow* window, WebKitWebView* view);

    const ShellContext& context_;
    bool automation_;
    bool automation_view_taken_ = false;
    WindowHooks hooks_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window> windows_;
};

}  // namespace vtr::shell
