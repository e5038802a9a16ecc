#include "text/origin.hpp"

namespace vtr::text {

bool ends_origin(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return true;
    const char c = text[pos];
    return c == '/' || c == '?' || c == '#';
}

std::string replace_origin(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + 1)) {
        if (at < done || !ends_origin(text, at + from.size())) continue;
        out.append(text.substr(done, at - done));
        out.append(to);
        done = at + from.size();
    }
    out.append(text.substr(done));
    return out;
}

bool url_in_origin(std::string_view url, std::string_view origin) {
    return !origin.empty() && url.starts_with(origin) && ends_origin(url, origin.size());
}

}  // namespace vtr::text
