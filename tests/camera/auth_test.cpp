// Basic and Digest authentication values, and choosing a camera's challenge.
#include <gtest/gtest.h>

#include "camera/auth.hpp"

namespace vtr::camera {
namespace {

// RFC 7616, section 3.9.1.
DigestChallenge rfc7616(bool sha256) {
    // The fields are realm, nonce, opaque, whether qop "auth" is offered, and whether the hash is
    // SHA-256. Only the last one varies, so the two expected values differ in algorithm and
    // response alone.
    return DigestChallenge{"http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                           "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", true, sha256};
}
constexpr const char* kRfcCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(Digest, MatchesTheExamplesOfRfc7616) {
    // The whole value is compared, so the order and the quoting of the parameters count too:
    // algorithm, qop and nc stand without quotes. The fixed client nonce makes the response
    // reproducible.
    EXPECT_EQ(authorization_value(rfc7616(false), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, kRfcCnonce),
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm=MD5, "
              "response=\"8ca523f5e9506fed4657c9700eebdbec\", qop=auth, nc=00000001, "
              "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    EXPECT_EQ(authorization_value(rfc7616(true), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, kRfcCnonce),
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm=SHA-256, "
              "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", qop=auth, nc=00000001, "
              "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

TEST(Digest, HashesAndEncodings) {
    // The flag selects the hash: false gives the 32 hex digits of MD5, true the 64 of SHA-256.
    EXPECT_EQ(digest_hex(false, ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest_hex(true, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Basic encodes "Aladdin:open sesame"; method, path, count and client nonce leave no trace in
    // the value.
    EXPECT_EQ(authorization_value(BasicChallenge{}, "Aladdin", "open sesame", "GET", "/", 1, ""),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // One byte, 0x61, fills six bits (24, "Y") and two more padded with zeros (16, "Q"); two "="
    // complete the group of four.
    EXPECT_EQ(base64_encode("a"), "YQ==");
}

TEST(Digest, WithoutQopAndWithQuotesInTheUserName) {
    // Without qop and opaque, the value must carry neither of them, nor nc or cnonce, although a
    // count of 7 and a client nonce are passed in.
    DigestChallenge d{"r", "n", std::nullopt, false, false};
    // The hash takes the user name as it is, a"b\c, while the header shows it escaped. Hashing the
    // escaped form would give a different response.
    std::string ha1 = digest_hex(false, "a\"b\\c:r:pw");
    std::string ha2 = digest_hex(false, "GET:/x");
    EXPECT_EQ(authorization_value(d, "a\"b\\c", "pw", "GET", "/x", 7, "ignored"),
              "Digest username=\"a\\\"b\\\\c\", realm=\"r\", nonce=\"n\", uri=\"/x\", algorithm=MD5, response=\"" +
                  digest_hex(false, ha1 + ":n:" + ha2) + "\"");
    // The nonce count is eight hex digits.
    DigestChallenge q{"r", "n", std::nullopt, true, true};
    // 0x1a2b is 6699 in decimal, so a count printed in decimal or without padding would fail here.
    EXPECT_NE(authorization_value(q, "u", "p", "GET", "/", 0x1a2b, "c").find("nc=00001a2b"), std::string::npos);
}

TEST(Challenges, ParametersAreReadAsCamerasWriteThem) {
    // Keys are looked up in lower case, while values keep their case, as TRUE does. The comma
    // inside quotes belongs to the value, and the empty element between two commas is skipped.
    auto p = read_auth_params(R"(Realm="a \"q\" b", nonce=abc , qop="auth,auth-int",, opaque="x\\y", stale=TRUE)");
    EXPECT_EQ(p["realm"], "a \"q\" b");
    EXPECT_EQ(p["nonce"], "abc");
    EXPECT_EQ(p["qop"], "auth,auth-int");
    EXPECT_EQ(p["opaque"], "x\\y");
    EXPECT_EQ(p["stale"], "TRUE");
    // A quote never closed runs to the end; an empty key stops the reading.
    EXPECT_EQ(read_auth_params(R"(realm="open)")["realm"], "open");
    auto stopped = read_auth_params(R"(realm=a, =b, nonce=c)");
    EXPECT_EQ(stopped.count("nonce"), 0U);
    // When a key is repeated, the later value wins.
    EXPECT_EQ(read_auth_params("nonce=1, nonce=2")["nonce"], "2");
}

TEST(Challenges, TheBestUsableOneIsChosen) {
    using H = std::vector<Header>;
    // The nonces n1 and n2 differ so that the result tells which of several challenges was taken.
    const DigestChallenge md5{"r", "n1", std::nullopt, true, false};
    const DigestChallenge sha{"r", "n2", std::nullopt, true, true};
    struct Case {
        H headers;
        std::optional<AuthChallenge> chosen;
    };
    // Digest wins over Basic and SHA-256 over MD5, whichever comes first. Header names, schemes
    // and algorithms match in any case. A qop list must contain "auth" itself: "auth-int" alone is
    // refused, "auth-int, auth" is accepted. No usable challenge gives nullopt.
    const Case cases[] = {
        {{{"WWW-Authenticate", "Basic realm=\"r\""},
          {"www-authenticate", "Digest realm=\"r\", nonce=\"n1\", qop=auth"}},
         md5},
        {{{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n1\", qop=auth"},
          {"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n2\", qop=auth, algorithm=sha-256"}},
         sha},
        {{{"WWW-Authenticate", "Basic realm=\"a\""}, {"WWW-Authenticate", "BASIC realm=\"b\""}}, BasicChallenge{}},
        {{{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}}, std::nullopt},
        {{{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}}, std::nullopt},
        {{{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int, auth\""}}, md5},
        {{{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "Bearer x"}}, std::nullopt},
        {{{"WWW-Authenticate", "Digest"}}, DigestChallenge{}},
        // A challenge whose values could end a line of our request is not used.
        {{{"WWW-Authenticate", "Digest realm=\"r\rX\", nonce=\"n\""}}, std::nullopt},
        {{{"Proxy-Authenticate", "Basic"}}, std::nullopt},
    };
    // The first header's value names the failing row, so each case needs at least one header.
    for (const auto& c : cases) EXPECT_EQ(choose_challenge(c.headers), c.chosen) << c.headers.front().second;
    // Without qop, with an opaque value.
    auto plain = choose_challenge({{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\""}});
    // An empty result must end the test here, before it is dereferenced.
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::get<DigestChallenge>(*plain), (DigestChallenge{"r", "n", "o", false, false}));
}

}  // namespace
}  // namespace vtr::camera
