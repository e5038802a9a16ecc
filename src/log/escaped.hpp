// Text from outside in a log line: a camera's answer, a server's value, a
// viewer's version. Its control characters are written as escapes, so that a
// peer can neither end the line and forge the next one nor steer the terminal
// that shows the log.
#pragma once

#include <string>
#include <string_view>

namespace vtr::log {

// `text` with \n, \r, \t and the backslash as \\, other control characters
// (text::is_control) of C0 and DEL as \x1b, those beyond as \u{9b}, and each
// byte that is not UTF-8 as \xff; everything else unchanged.
std::string escaped(std::string_view text);

}  // namespace vtr::log
