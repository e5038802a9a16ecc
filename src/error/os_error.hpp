// Operating-system errors as users see them in error texts:
// the system's message followed by " (os error {code})".
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "error/error.hpp"

namespace vtr {

// For example "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int code);

// An ErrorChain whose message is os_error_text(code).
ErrorChain os_error(int code);

// A socket error as error texts show it: os_error_text for errors of the
// system, else the error's message.
std::string socket_error_text(const boost::system::error_code& ec);

}  // namespace vtr
