// Percent-encoded text ("%41" for "A", "%2F" for "/"), decoded once, and the
// escape of one byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtr::text {

// Each "%" with two hex digits becomes that byte; none when a "%" is not
// followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// The same, but a "%" that is not followed by two hex digits stays as it is.
std::string percent_decode_lenient(std::string_view text);

// Appends the escape of `byte`, "%" and two upper-case hex digits.
void append_percent_escape(std::string& out, unsigned char byte);

}  // namespace vtr::text
