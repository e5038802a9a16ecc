// libFuzzer entry for strict Base64: what the decoder accepts is exactly the
// canonical text of its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/base64_strict.hpp"

namespace {

// Encodes independently of the decoder under test, with padding. A last group of one byte gives
// two symbols and "==": "f" is 0x66, the group is 0x660000, its top six bits are 25 ("Z") and the
// next six 32 ("g"), hence "Zg==".
std::string encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = vtr::text::decode_base64_strict(text);
    if (!bytes) {
        // A refusal must say why; an empty message counts as a crash.
        if (bytes.error().message().empty()) __builtin_trap();
        return 0;
    }
    // Catches texts accepted although they differ from the canonical form, such as missing padding
    // or stray unused bits.
    if (encode(*bytes) != text) __builtin_trap();
    return 0;
}
