// Control characters in text that comes from outside (a camera's answer, a
// server's value, another process's message): the one rule of which
// characters break a line or steer a terminal, and the user's form of such
// text. The log's form is log::escaped.
#pragma once

#include <string>
#include <string_view>

namespace vtr::text {

// C0 (U+0000..U+001F), DEL, C1 (U+0080..U+009F) and the Unicode line and
// paragraph separators.
bool is_control(char32_t c);

// For a text shown to the user: each run of control characters, with the
// blanks beside it, becomes one blank, or nothing at the start or the end,
// so that "bad\r\n  X\r\n" reads "bad X". Other blanks and bytes that are
// not UTF-8 stay as they are.
std::string single_line(std::string_view text);

}  // namespace vtr::text
