/*
 * Fills buffers with kernel random bytes and renders such bytes as hex text; random_hex builds on
 * random_bytes and so shares its rule of ending the process on failure.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"

namespace vtr::platform {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked, so each call continues behind those
        // already filled.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "vantiro: no random bytes from the system: %s\n", os_error_text(errno).c_str());
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string random_hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::uint8_t> bytes(n);
    random_bytes(bytes);
    std::string out;
    out.reserve(2 * n);
    for (std::uint8_t b : bytes) {
        // High half first: 0xA7 becomes "a7".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace vtr::platform
