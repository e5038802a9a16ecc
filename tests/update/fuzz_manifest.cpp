// libFuzzer entry for the release manifest and its version texts: any text is
// refused with a message or read; a version read compares equal to itself.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vtr::update::read_manifest(text);
    if (auto v = vtr::update::parse_version(text); v && vtr::update::compare(*v, *v) != std::strong_ordering::equal)
        __builtin_trap();
    return 0;
}
