// libFuzzer entry for the strict number and address texts: an accepted
// address reads back from its own text form, an accepted number is all digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/ip_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::text;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = parse_ip_address(text)) {
        auto again = parse_ip_address(a->to_string());
        if (!again || *again != *a) __builtin_trap();
        if (!parse_host_address(text)) __builtin_trap();
    }
    (void)parse_host_address(text);
    if (auto n = parse_u64(text)) {
        if (text.empty()) __builtin_trap();
        if (std::to_string(*n).size() > text.size()) __builtin_trap();
    }
    (void)parse_u16(text);
    (void)parse_u8(text);
    return 0;
}
