#include "text/controls.hpp"

#include "text/utf8.hpp"

namespace vtr::text {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        const std::size_t n = length ? length : 1;
        const bool control = length && is_control(utf8_code_point(text, i, length));
        if (control) {
            // Blanks beside the run belong to it: "a \n  b" reads "a b".
            while (!in_run && !out.empty() && out.back() == ' ') out.pop_back();
            if (!in_run && !out.empty()) out += ' ';
            in_run = true;
        } else if (!(in_run && text[i] == ' ')) {
            out.append(text.substr(i, n));
            in_run = false;
        }
        i += n;
    }
    if (in_run && !out.empty()) out.pop_back();
    return out;
}

}  // namespace vtr::text
