// libFuzzer entry for the plant list: what the reader accepts, the writer
// writes so that the reader gives the same plants back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plants/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = vtr::plants::read_plant_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    const std::string written = vtr::plants::write_plant_list(*list);
    auto again = vtr::plants::read_plant_list(written);
    if (!again || *again != *list) __builtin_trap();
    if (vtr::plants::write_plant_list(*again) != written) __builtin_trap();
    return 0;
}
