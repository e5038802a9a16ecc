// The form of every log message: names from files, a camera's answer, a
// server's value, a viewer's version. Control characters are written as
// escapes, so that no text can end the line and forge the next one nor steer
// the terminal that shows the log. The log's sink (log::sinks) and the VNC
// diagnosis file apply it; call sites pass their text as it is.
#pragma once

#include <string>
#include <string_view>

namespace vtr::log {

// `text` with \n, \r, \t and the backslash as \\, other control characters
// (text::is_control) of C0 and DEL as \x1b, those beyond as \u{9b}, and each
// byte that is not UTF-8 as \xff; everything else unchanged.
std::string escaped(std::string_view text);

}  // namespace vtr::log
