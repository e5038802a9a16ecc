// Hex text of bytes, for expected values written out in tests.
#pragma once

#include <string>

#include "wireguard/crypto.hpp"

namespace vtr::wireguard::test {

inline std::string hex(Bytes b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace vtr::wireguard::test
