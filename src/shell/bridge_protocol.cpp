#include "shell/bridge_protocol.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace vtr::shell {

using nlohmann::json;

namespace {

Result<json> parse_object(std::string_view text, std::string_view what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return ErrorChain(std::string(what) + ": expected a JSON object");
    return value;
}

Result<std::optional<std::string>> optional_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return ErrorChain(std::string("invalid \"") + key + "\": expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<bool> optional_bool(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) return ErrorChain(std::string("invalid \"") + key + "\": expected a boolean");
    return it->get<bool>();
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view json_text) {
    // A page may nest its arguments as deep as it likes, and nlohmann writes
    // (and the argument readers walk) one stack frame per level: the strict
    // reader's depth bound comes first, so a message too deep is refused
    // before anything recurses over it.
    if (auto strict = vtr::json::parse(json_text); !strict)
        return ErrorChain("invalid bridge message: expected a JSON object").caused_by(strict.error().text());
    auto obj = parse_object(json_text, "invalid bridge message");
    if (!obj) return std::move(obj).error();
    auto cmd = obj->find("cmd");
    if (cmd == obj->end() || !cmd->is_string()) return ErrorChain("invalid bridge message: no \"cmd\"");
    BridgeMessage message;
    message.cmd = cmd->get<std::string>();
    auto args = obj->find("args");
    if (args == obj->end() || args->is_null()) {
        message.args_json = "{}";
    } else if (args->is_object()) {
        message.args_json = args->dump();
    } else {
        return ErrorChain("invalid bridge message: \"args\" must be an object");
    }
    return message;
}

std::string reply_ok(std::string_view json_value) {
    std::string out = R"({"ok":true,"value":)";
    out += json_value;
    out += '}';
    return out;
}

std::string reply_error(std::string_view text) {
    return R"({"ok":false,"error":)" + json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace) +
           "}";
}

std::string not_allowed_text(std::string_view name) { return std::string(name) + " not allowed"; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<FileDialogOptions> read_file_dialog_args(std::string_view args_json) {
    auto args = parse_object(args_json, "invalid dialog arguments");
    if (!args) return std::move(args).error();
    FileDialogOptions out;
    auto it = args->find("options");
    if (it == args->end() || it->is_null()) return out;
    if (!it->is_object()) return ErrorChain("invalid \"options\": expected an object");
    const json& o = *it;

    auto title = optional_string(o, "title");
    if (!title) return std::move(title).error();
    out.title = *title;
    auto path = optional_string(o, "defaultPath");
    if (!path) return std::move(path).error();
    out.default_path = *path;
    auto multiple = optional_bool(o, "multiple");
    if (!multiple) return std::move(multiple).error();
    out.multiple = *multiple;
    auto directory = optional_bool(o, "directory");
    if (!directory) return std::move(directory).error();
    out.directory = *directory;

    auto filters = o.find("filters");
    if (filters != o.end() && !filters->is_null()) {
        if (!filters->is_array()) return ErrorChain("invalid \"filters\": expected an array");
        for (const auto& f : *filters) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
                !f["extensions"].is_array())
                return ErrorChain("invalid filter: expected {name, extensions}");
            FileFilter filter;
            filter.name = f["name"].get<std::string>();
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) return ErrorChain("invalid filter extension: expected a string");
                filter.extensions.push_back(e.get<std::string>());
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

std::string case_insensitive_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u) && u < 0x80) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A glob character in an extension stands for itself.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

Result<MessageDialogArgs> read_message_dialog_args(std::string_view args_json) {
    auto args = parse_object(args_json, "invalid message arguments");
    if (!args) return std::move(args).error();
    MessageDialogArgs out;
    auto message = optional_string(*args, "message");
    if (!message) return std::move(message).error();
    if (!*message) return ErrorChain("invalid message arguments: no \"message\"");
    out.message = **message;
    auto title = optional_string(*args, "title");
    if (!title) return std::move(title).error();
    out.title = *title;
    auto kind = optional_string(*args, "kind");
    if (!kind) return std::move(kind).error();
    if (*kind) {
        if (**kind == "warning") {
            out.kind = MessageKind::Warning;
        } else if (**kind == "error") {
            out.kind = MessageKind::Error;
        } else if (**kind != "info") {
            return ErrorChain("invalid \"kind\": expected info, warning or error");
        }
    }
    return out;
}

std::string dialog_answer(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return "null";
    auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    if (multiple) return dump(json(paths));
    return dump(json(paths.front()));
}

Result<int64_t> EventSubscriptions::listen(const std::string& window, std::string_view args_json) {
    auto args = parse_object(args_json, "invalid listen arguments");
    if (!args) return std::move(args).error();
    auto event = args->find("event");
    if (event == args->end() || !event->is_string() || event->get<std::string>().empty())
        return ErrorChain("invalid listen arguments: no \"event\"");
    int64_t id = 0;
    auto handler = args->find("handler");
    if (handler != args->end() && handler->is_number_integer()) {
        id = handler->get<int64_t>();
    } else {
        id = next_id_++;
    }
    subscriptions_[{window, event->get<std::string>()}].insert(id);
    return id;
}

Result<void> EventSubscriptions::unlisten(const std::string& window, std::string_view args_json) {
    auto args = parse_object(args_json, "invalid unlisten arguments");
    if (!args) return std::move(args).error();
    auto event = args->find("event");
    auto id = args->find("eventId");
    if (event == args->end() || !event->is_string() || id == args->end() || !id->is_number_integer())
        return ErrorChain("invalid unlisten arguments: expected {event, eventId}");
    auto it = subscriptions_.find({window, event->get<std::string>()});
    if (it != subscriptions_.end()) {
        it->second.erase(id->get<int64_t>());
        if (it->second.empty()) subscriptions_.erase(it);
    }
    return success();
}

bool EventSubscriptions::has_listener(const std::string& window, const std::string& event) const {
    return subscriptions_.contains({window, event});
}

void EventSubscriptions::clear(const std::string& window) {
    std::erase_if(subscriptions_, [&](const auto& entry) { return entry.first.first == window; });
}

}  // namespace vtr::shell
