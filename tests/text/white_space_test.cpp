#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vtr::text {
namespace {

TEST(UnicodeWhiteSpace, TrimsExactlyTheWhiteSpaceProperty) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\u0085\u00a0a\u00a0\u0085", "a"},
        {"\u1680\u2000\u2005\u200a x \u2028\u2029\u202f\u205f\u3000", "x"},
        // Not White_Space: zero-width space, Mongolian vowel separator, BOM.
        {"\u200bx\u200b", "\u200bx\u200b"},
        {"\u180e", "\u180e"},
        {"\ufeffx", "\ufeffx"},
        // Broken UTF-8 is text, not space: a lone continuation byte A0 and a
        // cut-off C2 stay.
        {"\xa0x\xc2", "\xa0x\xc2"},
        {"a\xc2\xa0", "a"},
        // Plant names as the import compares them.
        {"\u2028 Alpha Beta \u0085", "Alpha Beta"},
        {"\u200B", "\u200B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_ws(c.text), c.trimmed) << c.text;
        EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
    }
}

}  // namespace
}  // namespace vtr::text
