#include <cstdlib>

#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "log/log.hpp"
#include "platform/folders.hpp"
#include "text/ip_text.hpp"
#include "transfer/files.hpp"

namespace vtr::lib {

void init_logging() {
    const char* filter = std::getenv("VANTIRO_LOG");
    const char* style = std::getenv("VANTIRO_LOG_STYLE");
    log::install_stderr(filter ? filter : "info", style ? style : "auto");
}

std::optional<ServiceModeArgs> service_mode(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "--vpn-service") return std::nullopt;
    ServiceModeArgs mode;
    if (args.size() >= 3)
        if (auto port = text::parse_u16(args[2])) mode.port = port.value();
    if (args.size() >= 4) mode.token = args[3];
    return mode;
}

std::optional<std::string_view> file_extension(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> find_export_argument(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto ext = file_extension(args[i]);
        if (ext && transfer::has_export_extension(*ext)) return args[i];
    }
    return std::nullopt;
}

Result<std::shared_ptr<AppState>> setup_app(const std::vector<std::string>& args, std::shared_ptr<AppHandle> app) {
    auto data_dir = platform::roaming_data_dir();
    if (!data_dir) return std::move(data_dir).error();
    std::optional<std::filesystem::path> log_dir;
    if (auto local = platform::local_data_dir()) log_dir = local.value() / "logs";

    auto state =
        std::make_shared<AppState>(plants::plant_store_in(data_dir.value()), std::move(log_dir), std::move(app));
    state->startup_file.replace(find_export_argument(args));
    return state;
}

}  // namespace vtr::lib
