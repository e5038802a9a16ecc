// libFuzzer entry for the WireGuard configuration parser (clang builds only).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/wg_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = vtr::tunnel::parse_wg_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r.ok() && r->addresses.empty()) __builtin_trap();  // a parsed configuration always has an address
    return 0;
}
