#include "platform/os_error.hpp"

#include <cstring>

namespace vtr::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static text.
    const char* msg = ::strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

ErrorChain os_error(int code) { return ErrorChain(os_error_text(code)); }

}  // namespace vtr::platform
