// libFuzzer entry for a second start's message on the single-instance socket:
// what the server accepts encodes back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto start = vtr::shell::decode_second_start(bytes);
    if (start && vtr::shell::encode_second_start(*start) != bytes) __builtin_trap();
    return 0;
}
