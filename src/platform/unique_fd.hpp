// The owner of a file descriptor, under the platform layers' name; it lives
// in the runtime's room (runtime/unique_fd.hpp).
#pragma once

#include "runtime/unique_fd.hpp"

namespace vtr::platform {

using runtime::UniqueFd;

}  // namespace vtr::platform
