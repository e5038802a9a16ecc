// The security policy and the call authority of the built-in configuration.
#include "shell/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/minisign.hpp"

namespace {

using namespace vtr::shell;

TEST(ShellConfig, PolicyIsExactlyAsConfigured) {
    EXPECT_EQ(kContentSecurityPolicy.size(), 278u);
    EXPECT_EQ(policy_with_script_hashes({}), kContentSecurityPolicy);
    const std::string with = policy_with_script_hashes({"'sha256-a'", "'sha256-b'"});
    EXPECT_EQ(with,
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; connect-src 'self' ipc: "
              "http://ipc.localhost ws://127.0.0.1:*; img-src 'self' data: blob: http://127.0.0.1:*; style-src "
              "'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
              "frame-ancestors 'none'");
}

TEST(ShellConfig, MainWindowGeometry) {
    const WindowConfig w = main_window_config();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Vantiro");
    EXPECT_EQ(w.url, "vantiro://localhost/");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 860));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 500));
    EXPECT_FALSE(w.centered);
    EXPECT_FALSE(w.zoom_hotkeys);
    EXPECT_TRUE(w.shell_handles_file_drops);
}

TEST(ShellConfig, UpdaterSettingsAreOneObjectInOrder) {
    auto settings = nlohmann::ordered_json::parse(updater_settings_json());
    std::vector<std::string> keys;
    for (auto& [k, v] : settings.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_EQ(settings["endpoints"].size(), 2u);
    for (const auto& url : settings["endpoints"]) {
        const std::string u = url.get<std::string>();
        EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
        EXPECT_TRUE(u.ends_with("/Allgemein/Vantiro/releases/download/latest/latest.json")) << u;
    }
    EXPECT_EQ(settings["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(settings["windows"], nlohmann::ordered_json({{"installMode", "passive"}}));
}

TEST(ShellConfig, BuiltInUpdateKeyIsAMinisignPublicKey) {
    auto key = vtr::update::read_public_key_setting(update_pubkey());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(update_endpoints().size(), 2u);
}

TEST(CallAuthority, AdmitsItsNineCallsOnlyFromOwnPagesInMain) {
    EXPECT_EQ(call_authority().size(), 9u);
    const CallOrigin main{"vantiro://localhost/", "main"};
    for (const auto& entry : call_authority()) EXPECT_TRUE(is_shell_call_admitted(entry.identifier, main));

    struct Case {
        const char* call;
        const char* url;
        const char* label;
        bool admitted;
    };
    const Case cases[] = {
        {"plugin:event|listen", "vantiro://localhost/", "main", true},
        {"plugin:event|listen", "vantiro://localhost", "main", true},
        {"plugin:event|listen", "vantiro://localhost/index.html?x#y", "main", true},
        {"plugin:event|listen", "vantiro://localhost/", "cam-42", false},
        {"plugin:dialog|open", "http://127.0.0.1:8080/", "cam-42", false},
        {"plugin:event|listen", "http://127.0.0.1:5000/", "main", false},
        {"plugin:event|listen", "vantiro://localhost.example/", "main", false},
        {"plugin:event|listen", "vantiro://localhost:1/", "main", false},
        {"plugin:event|listen", "data:text/html,x", "main", false},
        {"plugin:event|listen", "about:blank", "main", false},
        {"plugin:event|emit", "vantiro://localhost/", "main", false},
        {"plugin:resources|close", "vantiro://localhost/", "main", false},
        {"plugin:event|listen ", "vantiro://localhost/", "main", false},
        {"plugin:EVENT|listen", "vantiro://localhost/", "main", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_shell_call_admitted(c.call, {c.url, c.label}), c.admitted)
            << c.call << " " << c.url << " " << c.label;
    }
}

TEST(CallAuthority, CommandsOnlyFromOwnPagesInMain) {
    EXPECT_TRUE(is_command_admitted({"vantiro://localhost/", "main"}));
    EXPECT_FALSE(is_command_admitted({"vantiro://localhost/", "cam-1"}));
    EXPECT_FALSE(is_command_admitted({"http://localhost:1420/", "main"}));
    EXPECT_TRUE(is_shell_call("plugin:app|version"));
    EXPECT_FALSE(is_shell_call("list_plants"));
}

}  // namespace
