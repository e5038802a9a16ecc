// Unicode white space: the one trim of names, hosts, configuration lines and
// viewer texts.
#pragma once

#include <string_view>

namespace vtr::text {

// True for the code points with the Unicode property White_Space.
bool is_unicode_ws(char32_t c);

// `text` without its leading and trailing Unicode white space (UTF-8).
// A byte sequence that is not valid UTF-8 counts as text, never as space.
std::string_view trim_unicode_ws(std::string_view text);

// True when nothing is left of `text` after trim_unicode_ws.
bool is_blank(std::string_view text);

}  // namespace vtr::text
