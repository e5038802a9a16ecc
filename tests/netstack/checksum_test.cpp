// The stack's checksum routine against the plain RFC 1071 loop, for every
// start offset within a word and lengths around the word sizes and a packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vtr_checksum.h"

namespace {

std::uint16_t reference(const std::uint8_t* p, int len) {
    std::uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (len == 1) sum += *p;  // the low-address byte of a last half word
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

TEST(Checksum, EqualsTheOnesComplementSumOfHalfWords) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(1600 + 8);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> ones(1600 + 8, 0xff);  // the carries pile up
    for (const auto* buffer : {&data, &ones}) {
        for (int offset = 0; offset < 8; ++offset) {
            for (int len = 0; len <= 1600; len += (len < 80 ? 1 : 61)) {
                const std::uint8_t* p = buffer->data() + offset;
                ASSERT_EQ(vtr_lwip_chksum(p, len), reference(p, len)) << "offset " << offset << ", length " << len;
            }
        }
    }
}

}  // namespace
