// The system's error texts, for the platform layers' callers.
#pragma once

#include "error/os_error.hpp"

namespace vtr::platform {

using vtr::os_error;
using vtr::os_error_text;

}  // namespace vtr::platform
