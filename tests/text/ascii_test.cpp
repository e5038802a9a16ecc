// ASCII case folding touches A–Z only: UTF-8 bytes and the neighbours of the
// letters ("@", "[", "`", "{") stay as they are.
#include <gtest/gtest.h>

#include "text/ascii.hpp"

namespace vtr::text {
namespace {

TEST(Ascii, FoldsOnlyTheLatinLetters) {
    EXPECT_EQ(ascii_lower("WWW-Authenticate"), "www-authenticate");
    EXPECT_EQ(ascii_lower("@[`{AZ az]"), "@[`{az az]");
    EXPECT_EQ(ascii_lower("ÄÖÜ"), "ÄÖÜ");
    EXPECT_EQ(ascii_lower(""), "");

    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Set-Cookie", "set-cookie", true},
        {"COOKIE", "cookie", true},
        {"", "", true},
        {"cookie", "cookies", false},
        {"[", "{", false},
        {"@", "`", false},
        {"Ä", "ä", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vtr::text
