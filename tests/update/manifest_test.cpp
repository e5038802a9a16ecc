#include <gtest/gtest.h>

#include "update/https_fetch.hpp"
#include "update/manifest.hpp"

namespace vtr::update {
namespace {

TEST(Version, OrdersAsSemanticVersioningSays) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"1.3.4", "1.3.5"},
        {"1.3.4", "1.4.0"},
        {"1.9.9", "2.0.0"},
        {"1.3.4", "1.3.10"},
        {"1.3.5-rc.1", "1.3.5"},
        {"1.3.5-alpha", "1.3.5-alpha.1"},
        {"1.3.5-alpha.1", "1.3.5-alpha.beta"},
        {"1.3.5-beta.2", "1.3.5-beta.11"},
        {"1.3.5-rc.1", "1.3.5-rc1"},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.lower), b = parse_version(c.higher);
        ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
        EXPECT_TRUE(compare(*a, *b) < 0) << c.lower << " < " << c.higher;
        EXPECT_TRUE(compare(*b, *a) > 0) << c.higher << " > " << c.lower;
    }
    EXPECT_TRUE(compare(*parse_version("1.3.4+build.7"), *parse_version("1.3.4")) == 0);
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", "1.3", "1.3.4.5", "01.3.4", "1.3.4-", "1.3.4-01", "v1.3.4", "1.3.x", "1.3.4+",
                             " 1.3.4", "1..4", "99999999999999999999.0.0"}) {
        auto v = parse_version(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().text(), std::string("ungültige Versionsnummer „") + text + "“");
    }
}

TEST(Manifest, ReadsOurPlatformAndSkipsTheRest) {
    auto release = read_manifest(R"({"version":"1.4.0","notes":"Neu","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://x/a.exe","signature":"w"},
                     "linux-x86_64":{"url":"https://x/vantiro","signature":"s","size":5}},"extra":1})");
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(release->version.text, "1.4.0");
    EXPECT_EQ(release->notes, "Neu");
    EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(release->url, "https://x/vantiro");
    EXPECT_EQ(release->signature, "s");

    auto bare =
        read_manifest(R"({"version":"1.4.0","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, RefusesInvalidManifestsWithTheReason) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "das Update-Manifest enthält kein Paket für linux-x86_64"},
        {R"({"version":"1.4","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "ungültiges Update-Manifest: ungültige Versionsnummer „1.4“"},
        {R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "ungültiges Update-Manifest: missing field `version` at line 1 column 58"},
        {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "ungültiges Update-Manifest: missing field `signature` at line 1 column 58"},
        {R"({"version":"1.4.0","version":"9.0.0","platforms":{}})",
         "ungültiges Update-Manifest: duplicate field `version` at line 1 column 36"},
        {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"a","signature":"s"},"linux-x86_64":{"url":"b","signature":"s"}}})",
         "ungültiges Update-Manifest: duplicate field `linux-x86_64` at line 1 column 117"},
        {R"({"version":1,"platforms":{}})",
         "ungültiges Update-Manifest: invalid type: integer `1`, expected a string at line 1 column 12"},
        {"", "ungültiges Update-Manifest: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto release = read_manifest(c.text);
        ASSERT_FALSE(release) << c.text;
        EXPECT_EQ(release.error().text(), c.error) << c.text;
    }
}

TEST(HttpsUrl, AcceptsOnlyHttps) {
    auto url = parse_https_url("HTTPS://Releases.Example:8443/a/latest.json?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "releases.example");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->target, "/a/latest.json?x=1");
    auto v6 = parse_https_url("https://[::1]/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, "443");

    EXPECT_EQ(parse_https_url("http://releases.example/x").error().text(),
              "nur HTTPS-Adressen sind für Updates erlaubt: http://releases.example/x");
    for (const char* bad : {"https://", "https://user@host/x", "https://host:0/", "https://host:99999/",
                            "https://h st/", "https://[::1/x", "https://host/a b"}) {
        auto refused = parse_https_url(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), std::string("ungültige Update-Adresse: ") + bad);
    }
    // A redirect's host beyond ASCII is refused, and the text keeps only
    // well-formed UTF-8: the other bytes as their escapes.
    const struct {
        const char* url;
        const char* text;
    } beyond_ascii[] = {
        {"https://mirror\xab"
         "example/r",
         "ungültige Update-Adresse: https://mirror%ABexample/r"},
        {"https://m\xc3\xbcller.example/", "ungültige Update-Adresse: https://müller.example/"},
        {"https://h\x7f/", "ungültige Update-Adresse: https://h /"},
        {"http://a/\xff", "nur HTTPS-Adressen sind für Updates erlaubt: http://a/%FF"},
    };
    for (const auto& c : beyond_ascii) {
        auto refused = parse_https_url(c.url);
        ASSERT_FALSE(refused) << c.url;
        EXPECT_EQ(refused.error().text(), c.text);
    }
}

}  // namespace
}  // namespace vtr::update
