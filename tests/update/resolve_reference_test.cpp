// Redirect targets resolved as RFC 3986 resolves references.
#include <gtest/gtest.h>

#include "update/https_fetch.hpp"

namespace vtr::update {
namespace {

// RFC 3986, section 5.4, with the base in https.
TEST(ResolveReference, TheExamplesOfRfc3986) {
    const std::string base = "https://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        // Normal examples.
        {"g:h", "g:h"},
        {"g", "https://a/b/c/g"},
        {"./g", "https://a/b/c/g"},
        {"g/", "https://a/b/c/g/"},
        {"/g", "https://a/g"},
        {"//g", "https://g"},
        {"?y", "https://a/b/c/d;p?y"},
        {"g?y", "https://a/b/c/g?y"},
        {"#s", "https://a/b/c/d;p?q#s"},
        {"g#s", "https://a/b/c/g#s"},
        {"g?y#s", "https://a/b/c/g?y#s"},
        {";x", "https://a/b/c/;x"},
        {"g;x", "https://a/b/c/g;x"},
        {"g;x?y#s", "https://a/b/c/g;x?y#s"},
        {"", "https://a/b/c/d;p?q"},
        {".", "https://a/b/c/"},
        {"./", "https://a/b/c/"},
        {"..", "https://a/b/"},
        {"../", "https://a/b/"},
        {"../g", "https://a/b/g"},
        {"../..", "https://a/"},
        {"../../", "https://a/"},
        {"../../g", "https://a/g"},
        // Abnormal examples.
        {"../../../g", "https://a/g"},
        {"../../../../g", "https://a/g"},
        {"/./g", "https://a/g"},
        {"/../g", "https://a/g"},
        {"g.", "https://a/b/c/g."},
        {".g", "https://a/b/c/.g"},
        {"g..", "https://a/b/c/g.."},
        {"..g", "https://a/b/c/..g"},
        {"./../g", "https://a/b/g"},
        {"./g/.", "https://a/b/c/g/"},
        {"g/./h", "https://a/b/c/g/h"},
        {"g/../h", "https://a/b/c/h"},
        {"g;x=1/./y", "https://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "https://a/b/c/y"},
        {"g?y/./x", "https://a/b/c/g?y/./x"},
        {"g?y/../x", "https://a/b/c/g?y/../x"},
        {"g#s/./x", "https://a/b/c/g#s/./x"},
        {"g#s/../x", "https://a/b/c/g#s/../x"},
        {"https:g", "https:g"},
    };
    for (const auto& [reference, want] : cases) EXPECT_EQ(resolve_reference(base, reference), want) << reference;
}

TEST(ResolveReference, WhatUpdateServersSend) {
    const std::pair<const char*, const char*> cases[] = {
        {"/cdn/vantiro?src=https://mirror", "https://host:8443/cdn/vantiro?src=https://mirror"},
        {"?v=2", "https://host:8443/start/x/file.json?v=2"},
        {"other.json", "https://host:8443/start/x/other.json"},
        {"//cdn.example/v", "https://cdn.example/v"},
        {"http://cdn.example/v", "http://cdn.example/v"},
        {"HTTPS://cdn.example/a/../v", "HTTPS://cdn.example/v"},
    };
    for (const auto& [reference, want] : cases)
        EXPECT_EQ(resolve_reference("https://host:8443/start/x/file.json?old#top", reference), want) << reference;
    EXPECT_EQ(resolve_reference("https://[::1]:8443", "a"), "https://[::1]:8443/a");
    // The HTTPS rule applies to the result.
    EXPECT_FALSE(parse_https_url(resolve_reference("https://host/a", "http://cdn.example/v")));
    EXPECT_TRUE(parse_https_url(resolve_reference("https://host/a", "/cdn/vantiro?src=https://mirror")));
}

}  // namespace
}  // namespace vtr::update
