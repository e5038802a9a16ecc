// Origins ("http://127.0.0.1:4711") inside URL texts. An origin ends where
// the URL's path, query or fragment begins, or with the text: so
// "http://10.0.0.5" is found in "http://10.0.0.5/a" but not in
// "http://10.0.0.50/a" nor in "http://10.0.0.5:8080/a".
#pragma once

#include <string>
#include <string_view>

namespace vtr::text {

// True when an origin may end at `pos` of `text`: the end, "/", "?" or "#".
bool ends_origin(std::string_view text, std::size_t pos);

// `text` with every occurrence of `from` that ends at an origin boundary
// replaced by `to`; the rest unchanged.
std::string replace_origin(std::string_view text, std::string_view from, std::string_view to);

// True when `url` is `origin` or a URL on it.
bool url_in_origin(std::string_view url, std::string_view origin);

}  // namespace vtr::text
