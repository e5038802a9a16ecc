#include "error/os_error.hpp"

#include <cstring>

namespace vtr {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static text.
    const char* msg = ::strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

ErrorChain os_error(int code) { return ErrorChain(os_error_text(code)); }

std::string socket_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

}  // namespace vtr
