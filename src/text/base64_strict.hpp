// Base64 as WireGuard keys are written: the standard alphabet of RFC 4648
// with canonical "=" padding and zero unused bits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vtr::text {

// Decodes `text` whole. The error's message is one of
//   "Invalid symbol {byte}, offset {pos}."      a byte outside the alphabet,
//                                               or "=" where no padding may be
//   "Invalid input length: {n}"                 one symbol alone in the last group
//   "Invalid last symbol {byte}, offset {pos}." unused bits not zero
//   "Invalid padding"                           padding missing or too short
// with byte values in decimal and positions counted from 0.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace vtr::text
