// The user's application-data folders, after the XDG base-directory rules:
// roaming = $XDG_DATA_HOME (else ~/.local/share), local = $XDG_STATE_HOME
// (else ~/.local/state), each with the application identifier appended.
// Relative or empty values are ignored, as the XDG rules demand. Nothing is
// created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace vtr::platform {

// Reads one environment variable; none when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Fails when neither the XDG variable nor HOME holds an absolute path.
Result<std::filesystem::path> roaming_data_dir(const EnvReader& env = process_env);
Result<std::filesystem::path> local_data_dir(const EnvReader& env = process_env);

}  // namespace vtr::platform
