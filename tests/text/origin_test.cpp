/*
 * Checks that an origin is matched only as a whole, both when it is replaced inside a text and
 * when a URL is tested for lying on it. In the tables a match counts only before the end of the
 * text, "/", "?" or "#"; a further digit, a dot or a port colon makes it another origin.
 */
#include <gtest/gtest.h>

#include "text/origin.hpp"

namespace vtr::text {
namespace {

TEST(Origin, ReplacedOnlyWhereTheOriginEnds) {
    struct Case {
        std::string text, want;
    };
    const std::string from = "http://10.0.0.5", to = "http://127.0.0.1:4711";
    const Case cases[] = {
        {"http://10.0.0.5", "http://127.0.0.1:4711"},
        {"http://10.0.0.5/index.html", "http://127.0.0.1:4711/index.html"},
        {"http://10.0.0.5?a=1", "http://127.0.0.1:4711?a=1"},
        {"http://10.0.0.5#top", "http://127.0.0.1:4711#top"},
        // Another host, another port, a longer name: not the origin.
        {"http://10.0.0.50/index.html", "http://10.0.0.50/index.html"},
        {"http://10.0.0.5:8080/index.html", "http://10.0.0.5:8080/index.html"},
        {"http://10.0.0.5.example/", "http://10.0.0.5.example/"},
        // Every occurrence, each judged on its own.
        {"http://10.0.0.5/a?back=http://10.0.0.5/b", "http://127.0.0.1:4711/a?back=http://127.0.0.1:4711/b"},
        {"http://10.0.0.50/a?back=http://10.0.0.5/b", "http://10.0.0.50/a?back=http://127.0.0.1:4711/b"},
        {"/relative", "/relative"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_origin(c.text, from, to), c.want) << c.text;
    EXPECT_EQ(replace_origin("http://127.0.0.1:47110/x", "http://127.0.0.1:4711", "http://10.0.0.5"),
              "http://127.0.0.1:47110/x");
}

TEST(Origin, UrlsOnAnOrigin) {
    const std::string origin = "http://127.0.0.1:4711";
    for (const char* inside : {"http://127.0.0.1:4711", "http://127.0.0.1:4711/", "http://127.0.0.1:4711/a?b#c"})
        EXPECT_TRUE(url_in_origin(inside, origin)) << inside;
    // Each of these differs in one part that matters: a longer or different port, no port, another
    // scheme, or a host text that runs on after the port.
    for (const char* outside : {"http://127.0.0.1:47110/", "http://127.0.0.1:4712/", "http://127.0.0.1/",
                                "https://127.0.0.1:4711/", "vantiro://localhost/", "http://127.0.0.1:4711.evil/"})
        EXPECT_FALSE(url_in_origin(outside, origin)) << outside;
    // No URL lies on an empty origin, although every string begins with an empty prefix.
    EXPECT_FALSE(url_in_origin("http://127.0.0.1:4711/", ""));
}

}  // namespace
}  // namespace vtr::text
