// libFuzzer entry for the viewer-message parser: a viewer's byte stream,
// delivered in chunks as the network hands them over. The first byte seeds
// the chunk sizes, so that the parser's units are split at every place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rfb_diag/client_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::rfb_diag;
    if (size == 0) return 0;
    std::uint32_t state = data[0] | 0x100u;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    RfbDiag diag;
    ClientParser parser("ws");
    while (!rest.empty()) {
        // A small linear congruential stream: chunks of 1 to 64 bytes.
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 64);
        parse_client_messages(parser, diag, rest.first(n));
        rest = rest.subspan(n);
        // The unit being gathered is never more than one fixed-size piece.
        if (parser.buffer.size() > 20) __builtin_trap();
    }
    return 0;
}
