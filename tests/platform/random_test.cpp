#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"

namespace vtr::platform {
namespace {

TEST(Random, HexHasTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(random_hex(0), "");
    for (std::size_t n : {1u, 6u, 8u, 16u, 32u}) {
        const std::string hex = random_hex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(Random, FillsLargeBuffers) {
    std::vector<std::uint8_t> buf(1 << 20, 0);
    random_bytes(buf);
    // A megabyte of random bytes has about 4096 zeros; an unfilled tail would
    // show as a long zero run at the end.
    EXPECT_LT(std::count(buf.end() - 4096, buf.end(), 0), 100);
}

TEST(OsError, SystemMessageWithCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    const ErrorChain e = os_error(EACCES);
    EXPECT_EQ(e.message(), "Permission denied (os error 13)");
    EXPECT_TRUE(e.causes().empty());
}

}  // namespace
}  // namespace vtr::platform
