#include "shell/config.hpp"

#include <nlohmann/json.hpp>

namespace vtr::shell {

WindowConfig main_window_config() {
    WindowConfig w;
    w.label = std::string(kMainWindowLabel);
    w.title = std::string(kProductName);
    w.url = std::string(kPageUrl);
    w.width = 1280;
    w.height = 860;
    w.min_width = 800;
    w.min_height = 500;
    return w;
}

std::string policy_with_script_hashes(const std::vector<std::string_view>& hashes) {
    std::string policy(kContentSecurityPolicy);
    if (hashes.empty()) return policy;
    static constexpr std::string_view directive = "script-src";
    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::size_t name = policy.find_first_not_of(' ', start);
        if (name != std::string::npos && name < end && policy.compare(name, directive.size(), directive) == 0 &&
            (name + directive.size() == end || policy[name + directive.size()] == ' ')) {
            std::string extra;
            for (auto h : hashes) {
                extra += ' ';
                extra += h;
            }
            policy.insert(end, extra);
            return policy;
        }
        start = end + 1;
    }
    return policy;
}

std::string updater_settings_json() {
    nlohmann::ordered_json settings;
    settings["endpoints"] = update_endpoints();
    settings["pubkey"] = update_pubkey();
    settings["windows"] = {{"installMode", "passive"}};
    return settings.dump();
}

const std::vector<AuthorityEntry>& call_authority() {
    static const std::vector<AuthorityEntry> table = {
        {"plugin:app|version", kMainWindowLabel},
        {"plugin:dialog|message", kMainWindowLabel},
        {"plugin:dialog|open", kMainWindowLabel},
        {"plugin:dialog|save", kMainWindowLabel},
        {"plugin:event|listen", kMainWindowLabel},
        {"plugin:event|unlisten", kMainWindowLabel},
        {"plugin:process|restart", kMainWindowLabel},
        {"plugin:updater|check", kMainWindowLabel},
        {"plugin:updater|download_and_install", kMainWindowLabel},
    };
    return table;
}

bool is_own_page(std::string_view page_url) {
    // The origin must be followed by the path (or nothing): a URL such as
    // "vantiro://localhost.evil/" or "vantiro://localhost:8080/" is another origin.
    if (page_url.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
    std::string_view rest = page_url.substr(kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_shell_call(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

bool is_shell_call_admitted(std::string_view identifier, const CallOrigin& origin) {
    if (!is_own_page(origin.page_url)) return false;
    for (const auto& entry : call_authority()) {
        if (entry.identifier == identifier && entry.window_label == origin.window_label) return true;
    }
    return false;
}

bool is_command_admitted(const CallOrigin& origin) {
    return is_own_page(origin.page_url) && origin.window_label == kMainWindowLabel;
}

}  // namespace vtr::shell
