// Operating-system errors as users see them in error texts:
// the system's message followed by " (os error {code})".
#pragma once

#include <string>

#include "error/error.hpp"

namespace vtr::platform {

// For example "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int code);

// An ErrorChain whose message is os_error_text(code).
ErrorChain os_error(int code);

}  // namespace vtr::platform
