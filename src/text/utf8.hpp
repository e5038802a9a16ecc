// UTF-8 as the program reads it: well-formed sequences only, in the sense of
// the Unicode standard (no overlong forms, surrogates or code points above
// U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace vtr::text {

// Length of the well-formed UTF-8 sequence that starts at `pos` (1 for
// ASCII), or 0 when none does.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

// The code point of the well-formed sequence of `length` bytes at `pos`, as
// utf8_sequence_length measured it.
char32_t utf8_code_point(std::string_view s, std::size_t pos, std::size_t length);

bool is_valid_utf8(std::string_view s);

}  // namespace vtr::text
