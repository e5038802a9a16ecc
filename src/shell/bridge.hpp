// The command bridge of the program's pages: every call a page posts to the
// "vantiro" message handler comes in here, is judged against the call
// authority by the page its window shows, and goes either to a shell call
// (events, dialogs, version, restart, updater) or to the program's command handler.
// Every call gets exactly one reply. Events to the pages leave here too, to
// the listeners the pages subscribed.
//
// GTK thread only; a call's answer may come from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/command_call.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/native_dialogs.hpp"
#include "shell/updater.hpp"
#include "shell/windows.hpp"

namespace vtr::lib {
struct AppState;
}

namespace vtr::shell {

class Bridge {
public:
    // `windows` must outlive the bridge. `executable` and the program's own
    // options of `args` start the program again on a restart; an empty
    // executable makes restart fail.
    Bridge(const Windows& windows, std::vector<std::string> args, std::string executable);

    // Gives a page's content manager the message handler.
    void attach(WebKitUserContentManager* content);
    // Commands are refused until the setup step has handed its state over.
    void set_app_state(std::shared_ptr<lib::AppState> state) { state_ = std::move(state); }
    // Gives up the single-instance lock; a restart calls it before it
    // starts the program again.
    void set_instance_release(std::function<void()> release) { release_instance_ = std::move(release); }

    // Delivers the event to the window's page when it listens to it.
    void emit_to(const std::string& label, const std::string& event, const std::string& json_payload);
    // Drops the subscriptions of a window's page (it loaded again or is gone).
    void forget_listeners(const std::string& label) { subscriptions_.clear(label); }

private:
    void on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply);
    void call_shell(const std::string& label, const BridgeMessage& message, std::unique_ptr<lib::CommandCall> call);
    void open_file_dialog(const std::string& args_json, FileDialogKind kind, std::unique_ptr<lib::CommandCall> call);
    void show_message(const std::string& args_json, std::unique_ptr<lib::CommandCall> call);
    void restart(std::unique_ptr<lib::CommandCall> call);

    const Windows& windows_;
    std::vector<std::string> args_;
    std::string executable_;
    EventSubscriptions subscriptions_;
    std::shared_ptr<lib::AppState> state_;
    std::function<void()> release_instance_;
    Updater updater_;
};

}  // namespace vtr::shell
