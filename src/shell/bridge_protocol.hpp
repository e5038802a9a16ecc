// The page side of the command bridge speaks JSON: the page posts
// {cmd, args} to the "vantiro" message handler and receives, as a string,
// {"ok":true,"value":V} or {"ok":false,"error":E}. This file holds the parts
// of that protocol that need no window: reading a message, writing replies,
// the shell calls' argument shapes and the event subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace vtr::shell {

inline constexpr std::string_view kBridgeHandlerName = "vantiro";
// The page function that receives events: __vantiroEvent(eventName, payloadJson).
inline constexpr std::string_view kEventFunctionBody = "window.__vantiroEvent(eventName, payloadJson);";

struct BridgeMessage {
    std::string cmd;
    std::string args_json;  // an object; "{}" when the page sent none
};

// Reads the JSON text of a posted message.
Result<BridgeMessage> read_bridge_message(std::string_view json_text);

std::string reply_ok(std::string_view json_value);
std::string reply_error(std::string_view text);

// The refusal for a call the authority does not admit.
std::string not_allowed_text(std::string_view name);
// The refusal for a name that is neither a shell call nor a program command.
std::string not_found_text(std::string_view name);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> default_path;
};

// Arguments {options:{title?, filters?, multiple?, directory?, defaultPath?}}.
Result<FileDialogOptions> read_file_dialog_args(std::string_view args_json);

// A glob that matches `extension` in any ASCII letter case ("vantiro" →
// "*.[vV][aA][nN][tT][iI][rR][oO]").
std::string case_insensitive_pattern(std::string_view extension);

enum class MessageKind { Info, Warning, Error };
struct MessageDialogArgs {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
};
// Arguments {message, title?, kind?} with kind "info", "warning" or "error".
Result<MessageDialogArgs> read_message_dialog_args(std::string_view args_json);

// The answer of a file dialog: null when cancelled, one path, or (multiple)
// an array of paths.
std::string dialog_answer(const std::vector<std::string>& paths, bool multiple);

// Who listens to which event, per window. Only events with a listener are
// delivered; a page that loads again starts with none.
class EventSubscriptions {
public:
    // Arguments {event, handler}; answers the subscription id: the page's
    // handler id when it gave a number, else a new one.
    Result<int64_t> listen(const std::string& window, std::string_view args_json);
    // Arguments {event, eventId}.
    Result<void> unlisten(const std::string& window, std::string_view args_json);
    bool has_listener(const std::string& window, const std::string& event) const;
    void clear(const std::string& window);

private:
    std::map<std::pair<std::string, std::string>, std::set<int64_t>> subscriptions_;
    int64_t next_id_ = 1;
};

}  // namespace vtr::shell
