// The embedded front end as the web view receives it: the tables the build
// tool generates from a small fixture front end, and the serving fallbacks.
#include <gtest/gtest.h>

#include "shell/asset_store.hpp"
#include "shell/config.hpp"
#include "text/percent.hpp"

namespace vtr::shell {
const AssetTables& fixture_assets();
}

namespace {

using vtr::shell::AssetStore;
using vtr::shell::serve_request;

const AssetStore& store() {
    static const AssetStore s(vtr::shell::fixture_assets());
    return s;
}

constexpr std::string_view kMainHash = "'sha256-GhBMlfM7l8vHG7dx/XT+p+E3qzITTYKlJy9hKU6wnVw='";
constexpr std::string_view kCoreHash = "'sha256-5s/kUbDXtL0/uljC3j899VlFGIq5MOKqmXHO3D/KJ60='";
constexpr std::string_view kInlineHash = "'sha256-UqLDfmCvJsc/HxyYTrEunHj/eJcqs6Dph5KZHCgcaWg='";

TEST(EmbeddedAssets, StoresEveryFileCompressedUnderItsAbsolutePath) {
    std::vector<std::string_view> paths;
    for (const auto& e : store().entries()) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string_view>{"/THIRD-PARTY-NOTICES.txt", "/assets/core.js", "/assets/main.js",
                                                    "/assets/style.css", "/docs/index.html", "/index.html"}));
    auto notices = store().get("/THIRD-PARTY-NOTICES.txt");
    ASSERT_TRUE(notices);
    EXPECT_EQ(notices->size(), 22867u);
    for (const auto& e : store().entries()) {
        if (e.path == "/THIRD-PARTY-NOTICES.txt") {
            EXPECT_LT(e.compressed.size(), notices->size() / 3);
        }
    }
    EXPECT_EQ(*store().get("/assets/main.js"), "export const main = 1;\n");
    EXPECT_FALSE(store().get("/assets/missing.js"));
    EXPECT_FALSE(store().get("assets/main.js")) << "lookup is exact";
}

TEST(EmbeddedAssets, ScriptHashesAreSortedAndPagesAddTheirInlineScripts) {
    auto every_page = store().hashes_for("/docs/index.html");
    EXPECT_EQ(every_page, (std::vector<std::string_view>{kCoreHash, kMainHash}));
    auto index = store().hashes_for("/index.html");
    EXPECT_EQ(index, (std::vector<std::string_view>{kCoreHash, kMainHash, kInlineHash}));
    for (auto h : index) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedAssets, AStreamThatDoesNotDecompressIsNoEntry) {
    static const unsigned char garbage[] = {0x1b, 0xff, 0xff, 0x00, 0x12};
    static const unsigned char empty_stream[] = {0x06};  // a valid stream of no bytes
    static const vtr::shell::StoredAsset files[] = {{"/broken.txt", {garbage, sizeof garbage}},
                                                    {"/empty.txt", {empty_stream, sizeof empty_stream}}};
    AssetStore broken(vtr::shell::AssetTables{{files, 2}, {}, {}});
    EXPECT_FALSE(broken.get("/broken.txt"));
    EXPECT_EQ(broken.get("/empty.txt"), std::optional<std::string>(""));
    EXPECT_FALSE(serve_request(broken, "/broken.txt")) << "no index.html to fall back on";
}

TEST(AssetServing, FallsBackThroughTheFourTries) {
    struct Case {
        const char* request;
        const char* answered_by;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html?x=1#part", "/index.html"},
        {"/index?x=1", "/index.html"},
        {"/#/plants/7", "/index.html"},
        {"/plants/7", "/index.html"},
        {"/assets/main.js", "/assets/main.js"},
        {"/assets/main.js/", "/assets/main.js"},
        {"/assets/main.js?v=2", "/assets/main.js"},
        {"/assets/ma%69n.js", "/assets/main.js"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/docs/index", "/docs/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/THIRD-PARTY-NOTICES.txt", "/THIRD-PARTY-NOTICES.txt"},
    };
    for (const auto& c : cases) {
        auto served = serve_request(store(), c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.answered_by) << c.request;
    }
}

TEST(AssetServing, OnlyHtmlCarriesThePolicyWithItsHashes) {
    auto page = serve_request(store(), "/");
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->content_security_policy);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    const std::string expected_script_src = "script-src 'self' " + std::string(kCoreHash) + " " +
                                            std::string(kMainHash) + " " + std::string(kInlineHash) + ";";
    EXPECT_NE(page->content_security_policy->find(expected_script_src), std::string::npos)
        << *page->content_security_policy;

    auto docs = serve_request(store(), "/docs");
    ASSERT_TRUE(docs && docs->content_security_policy);
    EXPECT_EQ(docs->content_security_policy->find(std::string(kInlineHash)), std::string::npos);

    struct Case {
        const char* request;
        const char* type;
    };
    const Case others[] = {{"/THIRD-PARTY-NOTICES.txt", "text/plain; charset=utf-8"},
                           {"/assets/main.js", "text/javascript; charset=utf-8"},
                           {"/assets/style.css", "text/css; charset=utf-8"}};
    for (const auto& c : others) {
        auto served = serve_request(store(), c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_FALSE(served->content_security_policy) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
    }
}

TEST(AssetServing, ContentTypeFollowsExtensionThenBytes) {
    using vtr::shell::content_type_for;
    EXPECT_EQ(content_type_for("/favicon.png", ""), "image/png");
    EXPECT_EQ(content_type_for("/fonts/a.woff2", ""), "font/woff2");
    EXPECT_EQ(content_type_for("/blob", "\x89PNG\r\n\x1a\nrest"), "image/png");
    EXPECT_EQ(content_type_for("/blob", "?"), "application/octet-stream");
}

TEST(AssetServing, PercentDecodingLeavesBrokenEscapes) {
    const auto percent_decode = vtr::text::percent_decode_lenient;
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode("/%C3%A4"), "/\xC3\xA4");
    EXPECT_EQ(percent_decode("/100%"), "/100%");
    EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

}  // namespace
