#include "text/percent.hpp"

#include "text/ascii.hpp"

namespace vtr::text {

namespace {

std::optional<std::string> decode(std::string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
            if (lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
            if (strict) return std::nullopt;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> percent_decode_strict(std::string_view text) { return decode(text, true); }

std::string percent_decode_lenient(std::string_view text) { return *decode(text, false); }

void append_percent_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

}  // namespace vtr::text
