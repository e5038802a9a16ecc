// ASCII case, as protocols compare names (HTTP headers, URL schemes, the
// sections and keys of a WireGuard configuration): only A–Z and a–z are
// folded, every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace vtr::text {

// `text` with A–Z turned into a–z.
std::string ascii_lower(std::string_view text);

// True when both are the same text with ASCII case ignored.
bool ascii_iequal(std::string_view a, std::string_view b);

// The value of a hex digit (0-9, a-f, A-F), -1 for any other byte.
int hex_digit(char c);

}  // namespace vtr::text
