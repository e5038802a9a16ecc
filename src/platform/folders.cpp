/*
 * Works out the per-user data folders purely from environment variables, read through a reader
 * that the caller may replace. Both public functions go through app_dir, which tries the XDG
 * variable, then HOME, and otherwise fails with a text naming both.
 */
#include "platform/folders.hpp"

#include <cstdlib>

#include "platform/app_id.hpp"

namespace vtr::platform {
namespace {

std::optional<std::filesystem::path> absolute_var(const EnvReader& env, const char* name) {
    auto value = env(name);
    // The empty test must come before front(), which is undefined on an empty string. A value such
    // as "data/x" counts as unset.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

Result<std::filesystem::path> app_dir(const EnvReader& env, const char* xdg_var, const char* home_suffix,
                                      const char* what) {
    if (auto base = absolute_var(env, xdg_var)) return *base / kAppId;
    // HOME=/home/u with the suffix ".local/share" gives /home/u/.local/share/de.vantiro.app.
    if (auto home = absolute_var(env, "HOME")) return *home / home_suffix / kAppId;
    return ErrorChain(std::string("cannot resolve the ") + what + " folder: neither " + xdg_var +
                      " nor HOME is an absolute path");
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<std::filesystem::path> roaming_data_dir(const EnvReader& env) {
    return app_dir(env, "XDG_DATA_HOME", ".local/share", "roaming application-data");
}

Result<std::filesystem::path> local_data_dir(const EnvReader& env) {
    return app_dir(env, "XDG_STATE_HOME", ".local/state", "local application-data");
}

}  // namespace vtr::platform
