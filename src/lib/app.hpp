// The application core as the desktop shell sees it: the setup step, the
// command handler and the start-up helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "lib/command_call.hpp"

namespace vtr::lib {

struct AppState;

// The service mode's command line: "--vpn-service" as the first argument
// after the program path, then the control port (an optional "+" and digits,
// at most 65535; 0 when missing or invalid) and the token (empty when missing).
struct ServiceModeArgs {
    uint16_t port = 0;
    std::string token;
};
std::optional<ServiceModeArgs> service_mode(const std::vector<std::string>& args);

// Installs the process-wide logger: filter from VANTIRO_LOG (default "info"),
// style from VANTIRO_LOG_STYLE ("always", "never", else automatic), records on
// standard error.
void init_logging();

// The setup step: resolves the folders, builds the plant store, takes the
// start-up file from `args` (program path first) and creates the app state.
// Fails when the roaming application-data folder cannot be resolved.
Result<std::shared_ptr<AppState>> setup_app(const std::vector<std::string>& args, std::shared_ptr<AppHandle> app);

// The command handler. Takes the call (moves it out of `call`) and returns
// true when its name is one of the program's commands; otherwise leaves `call`
// untouched and returns false, and the shell answers "Command {} not found".
bool dispatch_command(const std::shared_ptr<AppState>& state, std::unique_ptr<CommandCall>& call);

// The extension of a path's last component ("\" and "/" both separate), or
// none when the component has no "." or only a leading one.
std::optional<std::string_view> file_extension(std::string_view path);

// The first argument after the program path whose extension is the export
// extension (transfer::has_export_extension), unchanged.
std::optional<std::string> find_export_argument(const std::vector<std::string>& args);

}  // namespace vtr::lib
