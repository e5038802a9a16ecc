/*
 * Checks sequence length, code point and whole-string validity against one table, so that the
 * three functions agree on what is well formed. The rows sit on the edges of each length and just
 * beyond them.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vtr::text {
namespace {

TEST(Utf8, MeasuresOnlyWellFormedSequences) {
    struct Case {
        std::string bytes;
        std::size_t length;   // of the sequence at 0, or 0
        char32_t code_point;  // when length is not 0
    };
    // The smallest three-byte form shows the edge: E0 A0 80 carries 0x20 in its middle byte, and
    // 0x20 << 6 is 0x800. E0 9F BF would give 0x7FF, which fits in two bytes.
    const Case cases[] = {
        {"a", 1, U'a'},
        {"\x7f", 1, 0x7F},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7FF},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xD7FF},
        {"\xe3\x80\x80", 3, 0x3000},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"", 0, 0},
        {"\x80", 0, 0},              // continuation byte alone
        {"\xc0\x80", 0, 0},          // overlong
        {"\xc1\xbf", 0, 0},          // overlong
        {"\xe0\x9f\xbf", 0, 0},      // overlong
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xe3\x80", 0, 0},  // cut off
        {"\xc2x", 0, 0},
    };
    for (const auto& c : cases) {
        const std::size_t length = utf8_sequence_length(c.bytes, 0);
        EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
        if (length != 0) {
            EXPECT_EQ(utf8_code_point(c.bytes, 0, length), c.code_point) << testing::PrintToString(c.bytes);
        }
        // A row holds at most one sequence, so it is valid exactly when that sequence spans it.
        // The empty row passes as 0 == 0.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8_sequence_length("x\xc3\xa4", 1), 2u);
    EXPECT_FALSE(is_valid_utf8("ok\xff"));
}

}  // namespace
}  // namespace vtr::text
