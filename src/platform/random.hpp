// Random bytes from the kernel's generator (getrandom(2)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vtr::platform {

// Fills `out` completely. Never fails: callers rely on it, so an error other
// than an interruption ends the process with a message on standard error.
void random_bytes(std::span<std::uint8_t> out);

// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace vtr::platform
