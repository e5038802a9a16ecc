#include "text/base64_strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vtr::text {
namespace {

TEST(Base64Strict, DecodesOrNamesTheFault) {
    struct Case {
        std::string text;
        std::string expected;  // decoded bytes as text, or the error text
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg==", "foob"},
        // Padding missing or short.
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9vYg=", "Invalid padding"},
        // One symbol alone in the last group: the length up to it.
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        // Bytes outside the alphabet, and "=" where it cannot be padding.
        {"Zm9v*", "Invalid symbol 42, offset 4."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm9vY*", "Invalid symbol 42, offset 5."},
        {"Z*9vY", "Invalid symbol 42, offset 1."},
        // With a length of 4n+1 a bad last byte is reported before earlier ones.
        {"Z*9v*", "Invalid symbol 42, offset 4."},
        {"Z\xc3\xa4==", "Invalid symbol 195, offset 1."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zm9vZ=g=", "Invalid symbol 61, offset 5."},
        {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},
        // Unused bits of the last symbol must be zero.
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
    };
    for (const auto& c : cases) {
        auto r = decode_base64_strict(c.text);
        EXPECT_EQ(r ? std::string(r->begin(), r->end()) : r.error().text(), c.expected) << "'" << c.text << "'";
        if (!r) {
            EXPECT_TRUE(r.error().causes().empty());
        }
    }
}

TEST(Base64Strict, DecodesAKey) {
    auto r = decode_base64_strict("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*r)[i], i);
}

}  // namespace
}  // namespace vtr::text
