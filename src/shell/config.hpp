// The shell's built-in configuration: identity, the window "main", the page's
// security policy, the updater's settings and the call authority. All of it
// is fixed at build time; nothing here reads a file or the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_id.hpp"

namespace vtr::shell {

inline constexpr std::string_view kProductName = "Vantiro";
inline constexpr std::string_view kVersion = "1.3.4";
// Names the program's folders under the user's data and state folders.
inline constexpr std::string_view kIdentifier = platform::kAppId;
inline constexpr std::string_view kDescription =
    "Vantiro: Kraftwerks-Visualisierung über integrierten WireGuard-Tunnel";
inline constexpr std::string_view kPackageName = "vtr-app";

// The private URL scheme that serves the embedded front end. The page's
// origin is kPrivateScheme + "://localhost"; the WebSocket bridge derives the
// origins it accepts from this name.
inline constexpr std::string_view kPrivateScheme = "vantiro";
inline constexpr std::string_view kPageOrigin = "vantiro://localhost";
inline constexpr std::string_view kPageUrl = "vantiro://localhost/";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kCameraWindowPrefix = "cam-";

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool centered = false;
    // WebKitGTK has no zoom hot keys of its own; nothing turns them on.
    bool zoom_hotkeys = false;
    // Files dropped onto the window go to the shell, never to the page.
    bool shell_handles_file_drops = true;
};

WindowConfig main_window_config();

// The content-security policy as configured, before any page's hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost "
    "ws://127.0.0.1:*; img-src 'self' data: blob: http://127.0.0.1:*; style-src 'self' "
    "'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// The policy with `hashes` appended, space separated, to its script-src
// directive.
std::string policy_with_script_hashes(const std::vector<std::string_view>& hashes);

// Runs in every frame of the program's pages before any page script.
inline constexpr std::string_view kFreezePrototypeScript = "Object.freeze(Object.prototype);";

// The updater's settings as built (VANTIRO_UPDATE_ENDPOINTS and
// VANTIRO_UPDATE_PUBKEY): the manifest's URLs in the order they are asked,
// and the minisign public key as Base64 of its whole key file.
const std::vector<std::string>& update_endpoints();
std::string_view update_pubkey();
// The updater's settings as one JSON object (endpoints, pubkey, windows).
std::string updater_settings_json();

// The shell calls the page may make. Every entry admits the program's own
// pages in window "main" only.
struct AuthorityEntry {
    std::string_view identifier;
    std::string_view window_label;
};
const std::vector<AuthorityEntry>& call_authority();

// The calling page as the bridge sees it.
struct CallOrigin {
    std::string page_url;      // the URL of the page that made the call
    std::string window_label;  // the label of its window
};

// True when the page is one of the program's own (served under the private
// origin).
bool is_own_page(std::string_view page_url);

// True when a shell call ("plugin:…") may be made from `origin`: the table
// has an entry for it, the page is one of the program's own and the window's
// label is the entry's.
bool is_shell_call_admitted(std::string_view identifier, const CallOrigin& origin);

// True when a program command (any name that is not a shell call) may be
// made from `origin`: only the program's own pages in window "main".
bool is_command_admitted(const CallOrigin& origin);

bool is_shell_call(std::string_view name);

}  // namespace vtr::shell
