#include "log/escaped.hpp"

#include <charconv>

#include "text/controls.hpp"
#include "text/utf8.hpp"

namespace vtr::log {

namespace {

void append_hex(std::string& out, std::string_view prefix, unsigned value, std::string_view suffix, int width) {
    char digits[8];
    const auto r = std::to_chars(digits, digits + sizeof digits, value, 16);
    out += prefix;
    for (int pad = width - static_cast<int>(r.ptr - digits); pad > 0; --pad) out += '0';
    out.append(digits, r.ptr);
    out += suffix;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = text::utf8_sequence_length(text, i);
        if (length == 0) {
            append_hex(out, "\\x", byte, "", 2);
            ++i;
            continue;
        }
        const char32_t c = text::utf8_code_point(text, i, length);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (!text::is_control(c))
                    out.append(text.substr(i, length));
                else if (c <= 0x7F)
                    append_hex(out, "\\x", c, "", 2);
                else
                    append_hex(out, "\\u{", c, "}", 0);
        }
        i += length;
    }
    return out;
}

}  // namespace vtr::log
