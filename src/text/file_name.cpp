#include "text/file_name.hpp"

#include "text/controls.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace vtr::text {

namespace {

// The same replacement as the web view's own for the names it suggests.
constexpr char kReplacement = '_';

std::string replace_unsafe(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = utf8_sequence_length(name, i);
        if (length == 0 || is_control(utf8_code_point(name, i, length)) || name[i] == '/') {
            out += kReplacement;
            i += length ? length : 1;
            continue;
        }
        out.append(name.substr(i, length));
        i += length;
    }
    return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` bytes of well-formed UTF-8, less the start of a sequence
// that would be cut.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s;
    while (n > 0 && is_continuation(s[n])) --n;
    return s.substr(0, n);
}

}  // namespace

std::string file_name_for_saving(std::string_view suggested, std::string_view fallback, std::size_t limit) {
    std::string name = replace_unsafe(suggested);
    if (name.empty() || name == "." || name == "..") return std::string(fallback);
    if (name.size() <= limit) return name;
    const std::size_t dot = name.rfind('.');
    const bool keeps_extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= kKeptExtensionLimit && name.size() - dot < limit;
    const std::string_view extension = keeps_extension ? std::string_view(name).substr(dot) : std::string_view();
    const std::string_view stem = std::string_view(name).substr(0, keeps_extension ? dot : name.size());
    return std::string(utf8_prefix(stem, limit - extension.size())) + std::string(extension);
}

std::string last_path_segment(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    return percent_decode_lenient(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vtr::text
