#include "text/white_space.hpp"

#include "text/utf8.hpp"

namespace vtr::text {
namespace {

// The longest White_Space character takes three bytes (U+3000).
constexpr std::size_t kLongestWhiteSpace = 3;

// Length of the white-space character at the start of `text`, or 0.
std::size_t leading_ws_length(std::string_view text) {
    const std::size_t len = utf8_sequence_length(text, 0);
    return len != 0 && is_unicode_ws(utf8_code_point(text, 0, len)) ? len : 0;
}

// Length of the white-space character at the end of `text`, or 0. The last
// character is the shortest tail that is one well-formed sequence.
std::size_t trailing_ws_length(std::string_view text) {
    for (std::size_t len = 1; len <= kLongestWhiteSpace && len <= text.size(); ++len) {
        const std::size_t pos = text.size() - len;
        if (utf8_sequence_length(text, pos) == len) return is_unicode_ws(utf8_code_point(text, pos, len)) ? len : 0;
    }
    return 0;
}

}  // namespace

bool is_unicode_ws(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_ws(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = leading_ws_length(text);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t len = trailing_ws_length(text);
        if (len == 0) break;
        text.remove_suffix(len);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

}  // namespace vtr::text
