// libFuzzer entry for the export file's container (the JSON around the
// ciphertext): what the reader accepts, the writer writes so that the reader
// gives the same header back. The key derivation is not run: it is slow on
// purpose and reads no text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/export_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::transfer;
    auto c = read_container(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!c) return 0;
    auto again = read_container(write_container(*c));
    if (!again || header_aad(*again) != header_aad(*c) || again->data != c->data) __builtin_trap();
    return 0;
}
