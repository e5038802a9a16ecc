// The camera side's message framing over a scripted link.
#include <gtest/gtest.h>

#include "camera/camera_bed.hpp"
#include "camera/http.hpp"
#include "text/percent.hpp"

namespace vtr::testing {
namespace {

using camera::BufferedReader;
using camera::HttpHead;
using ScriptEnd = ScriptedLink::End;

struct HeadOutcome {
    std::optional<HttpHead> head;
    std::string error;  // text of the error, empty on success
    std::string rest;   // what the reader still held or delivered afterwards
};

HeadOutcome read_head(Runtime& rt, std::vector<std::string> pieces, ScriptEnd end = ScriptEnd::Eof) {
    return rt.run([](std::vector<std::string> p, ScriptEnd e) -> boost::asio::awaitable<HeadOutcome> {
        ScriptedLink link(std::move(p), e);
        BufferedReader reader(link);
        HeadOutcome out;
        auto r = co_await camera::read_http_head(reader);
        if (!r) {
            out.error = r.error().text();
            co_return out;
        }
        out.head = std::move(*r);
        auto b = reader.buffered();
        out.rest.assign(b.begin(), b.end());
        co_return out;
    }(std::move(pieces), end));
}

class HttpTest : public ::testing::Test {
protected:
    Runtime rt;
};

TEST_F(HttpTest, HeadsAreReadLeniently) {
    struct Case {
        std::vector<std::string> pieces;
        std::string start_line;
        std::vector<camera::Header> headers;
        std::string rest;
    };
    const Case cases[] = {
        // Blank lines before the status line are skipped; no headers at all.
        {{"\r\n\n", "HTTP/1.1 200 OK\r\n\r\n"}, "HTTP/1.1 200 OK", {}, ""},
        // Bare LF, CR CR LF, split at the first colon, spaces trimmed.
        {{"HTTP/1.0 200\nHost:  10.0.0.5:8080 \r\r\nX-A: a b\n\nBODY"},
         "HTTP/1.0 200",
         {{"Host", "10.0.0.5:8080"}, {"X-A", "a b"}},
         "BODY"},
        // A line without a colon is dropped; duplicates stay in order.
        {{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nno colon here\r\nSet-Cookie: b=2\r\n\r\n"},
         "HTTP/1.1 200 OK",
         {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
         ""},
        // Lines arrive in pieces that split a CR LF.
        {{"HTTP/1.1 401 Unauthorized\r", "\nWWW-Auth", "enticate: Basic\r\n", "\r", "\n"},
         "HTTP/1.1 401 Unauthorized",
         {{"WWW-Authenticate", "Basic"}},
         ""},
        // Invalid UTF-8 becomes U+FFFD; Unicode white space is trimmed.
        {{"HTTP/1.1 200 OK\r\nX-N:\xC2\xA0v\xE2\x80\r\n\r\n"}, "HTTP/1.1 200 OK", {{"X-N", "v\xEF\xBF\xBD"}}, ""},
    };
    for (const auto& c : cases) {
        auto out = read_head(rt, c.pieces);
        ASSERT_TRUE(out.head) << out.error;
        EXPECT_EQ(out.head->start_line, c.start_line);
        EXPECT_EQ(out.head->headers, c.headers) << c.start_line;
        EXPECT_EQ(out.rest, c.rest);
    }
}

TEST_F(HttpTest, EndsAndLimitsOfAHead) {
    EXPECT_FALSE(read_head(rt, {}).head);
    EXPECT_EQ(read_head(rt, {}).error, "");
    EXPECT_FALSE(read_head(rt, {"\r\n\r\n"}).head);
    EXPECT_EQ(read_head(rt, {"HTTP/1.1 200 OK\r\n"}).error, "Verbindung während der HTTP-Kopfzeilen beendet");
    EXPECT_EQ(read_head(rt, {"HTTP/1.1 200 OK\r\nA: b"}).error, "Verbindung während der HTTP-Kopfzeilen beendet");
    EXPECT_EQ(read_head(rt, {"HTTP/1.1 200 OK\r\n"}, ScriptEnd::Error).error, "Verbindung zurückgesetzt");

    // Exactly 65,536 bytes, leading blank line and final blank line included.
    std::string start = "\r\nHTTP/1.1 200 OK\r\n";
    std::string filler_head = "X: ";
    std::size_t filler = camera::kHeadLimit - start.size() - filler_head.size() - 2 - 2;
    std::string exact = start + filler_head + std::string(filler, 'a') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), camera::kHeadLimit);
    auto ok = read_head(rt, {exact});
    ASSERT_TRUE(ok.head) << ok.error;
    EXPECT_EQ(ok.head->headers.at(0).second.size(), filler);
    std::string over = start + filler_head + std::string(filler + 1, 'a') + "\r\n\r\n";
    EXPECT_EQ(read_head(rt, {over}).error, "HTTP-Kopf zu groß");
    // An endless line fails without waiting for its end.
    EXPECT_EQ(read_head(rt, {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')}, ScriptEnd::Stall).error,
              "HTTP-Kopf zu groß");
}

TEST(HttpFields, StatusCodeHeaderLookupAndLength) {
    struct Code {
        std::string line;
        std::uint16_t code;
    };
    for (const auto& c : std::vector<Code>{{"HTTP/1.1 200 OK", 200},
                                           {"HTTP/1.1 401 Unauthorized", 401},
                                           {"HTTP/1.0   404", 404},
                                           {"HTTP/1.1 +204 No Content", 204},
                                           {"HTTP/1.1", 0},
                                           {"HTTP/1.1 65536 Big", 0},
                                           {"HTTP/1.1 65535", 65535},
                                           {"HTTP/1.1 2O0 OK", 0},
                                           {"HTTP/1.1 -200", 0},
                                           {"HTTP/1.1 + OK", 0},
                                           {"HTTP/1.1\xE3\x80\x80"
                                            "302",
                                            302}})
        EXPECT_EQ(camera::parse_u16(c.line), c.code) << c.line;

    std::vector<camera::Header> h{{"CONTENT-TYPE", "image/jpeg"}, {"Content-Type", "text/html"}};
    EXPECT_EQ(camera::find_header(h, "content-type"), "image/jpeg");
    EXPECT_FALSE(camera::find_header(h, "content-typ"));

    struct Length {
        std::string value;
        std::optional<std::uint64_t> length;
    };
    for (const auto& c : std::vector<Length>{{" 42 ", 42},
                                             {"+7", 7},
                                             {"18446744073709551615", 18446744073709551615ULL},
                                             {"18446744073709551616", std::nullopt},
                                             {"-1", std::nullopt},
                                             {"1 2", std::nullopt},
                                             {"12a", std::nullopt},
                                             {"", std::nullopt}})
        EXPECT_EQ(camera::content_length({{"content-length", c.value}}), c.length) << c.value;
    EXPECT_FALSE(camera::content_length({}));
}

struct BodyOutcome {
    std::string body;
    std::string error;
    int reads = 0;
};

BodyOutcome read_body(Runtime& rt, std::vector<camera::Header> headers, std::vector<std::string> pieces,
                      std::uint64_t limit, ScriptEnd end = ScriptEnd::Eof) {
    return rt.run([](std::vector<camera::Header> h, std::vector<std::string> p, std::uint64_t lim,
                     ScriptEnd e) -> boost::asio::awaitable<BodyOutcome> {
        ScriptedLink link(std::move(p), e);
        BufferedReader reader(link);
        HttpHead head{"HTTP/1.1 200 OK", std::move(h)};
        auto r = co_await camera::read_body(reader, head, lim);
        BodyOutcome out;
        out.reads = link.reads;
        if (r)
            out.body.assign(r->begin(), r->end());
        else
            out.error = r.error().text();
        co_return out;
    }(std::move(headers), std::move(pieces), limit, end));
}

TEST_F(HttpTest, BodiesByLengthOrToTheEnd) {
    auto cl = [](std::string v) { return std::vector<camera::Header>{{"Content-Length", std::move(v)}}; };
    EXPECT_EQ(read_body(rt, cl("0"), {"ignored"}, 10).reads, 0);
    EXPECT_EQ(read_body(rt, cl("5"), {"hel", "loXYZ"}, 5).body, "hello");
    auto over = read_body(rt, cl("6"), {"hello!"}, 5);
    EXPECT_EQ(over.error, "Antwort zu groß (6 Byte)");
    EXPECT_EQ(over.reads, 0);
    EXPECT_EQ(read_body(rt, cl("6"), {"hello"}, 10).error, "Antwort unvollständig: early eof");
    EXPECT_EQ(read_body(rt, cl("6"), {"hello"}, 10, ScriptEnd::Error).error,
              "Antwort unvollständig: Verbindung zurückgesetzt");
    // Not a number: read to the end of the stream.
    EXPECT_EQ(read_body(rt, cl("1 2"), {"abc", "def"}, 10).body, "abcdef");
    EXPECT_EQ(read_body(rt, {}, {"abcde"}, 5).body, "abcde");
    EXPECT_EQ(read_body(rt, {}, {"abc", "def"}, 5).error, "Antwort zu groß");
    EXPECT_EQ(read_body(rt, {}, {"abc"}, 5, ScriptEnd::Error).error, "Verbindung zurückgesetzt");
    // Chunked framing comes back as it is.
    EXPECT_EQ(read_body(rt, {{"Transfer-Encoding", "chunked"}}, {"3\r\nabc\r\n0\r\n\r\n"}, 100).body,
              "3\r\nabc\r\n0\r\n\r\n");
}

TEST_F(HttpTest, PlainTextAnswersAndRequestBodies) {
    auto written = rt.run([]() -> boost::asio::awaitable<std::string> {
        ScriptedLink link({});
        auto r = co_await camera::send_text_response(link, "404 Not Found", "Kamera nicht gefunden");
        EXPECT_TRUE(r.ok());
        auto refused = co_await camera::send_text_response(link, "200 OK\r\nSet-Cookie: x=1", "");
        EXPECT_FALSE(refused.ok());
        const ErrorChain failure = ErrorChain("Kamera „A“ antwortet nicht").context("außen");
        auto g = co_await camera::send_bad_gateway(link, failure);
        EXPECT_TRUE(g.ok());
        co_return link.written;
    }());
    EXPECT_EQ(written,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nKamera nicht gefunden"
              "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 38\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\naußen: Kamera „A“ antwortet nicht");

    struct Case {
        std::vector<camera::Header> headers;
        std::vector<std::string> pieces;
        std::string body;    // read body, when accepted
        std::string status;  // refusal status, when refused
        std::string error;
    };
    const std::uint64_t limit = 67108864;
    const Case cases[] = {
        {{{"Transfer-Encoding", "gzip, CHUNKED"}}, {"x"}, "", "411 Length Required", ""},
        // Any coding: its framing would decide where the body ends.
        {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "1"}}, {"x"}, "", "411 Length Required", ""},
        {{{"Content-Length", "67108865"}}, {"x"}, "", "413 Payload Too Large", ""},
        {{{"Content-Length", "3"}}, {"abcdef"}, "abc", "", ""},
        {{{"Content-Length", "x"}}, {"abc"}, "", "", ""},
        {{}, {"abc"}, "", "", ""},
        {{{"Content-Length", "4"}}, {"abc"}, "", "", "Anfrage unvollständig: early eof"},
    };
    for (const auto& c : cases) {
        auto [body, status, error] = rt.run(
            [](Case c, std::uint64_t lim) -> boost::asio::awaitable<std::tuple<std::string, std::string, std::string>> {
                ScriptedLink link(c.pieces);
                BufferedReader reader(link);
                const HttpHead head{"POST / HTTP/1.1", c.headers};
                auto r = co_await camera::read_request_body(reader, head, lim);
                if (!r) co_return std::tuple{std::string(), std::string(), r.error().text()};
                if (auto* refused = std::get_if<camera::BodyRefusal>(&*r))
                    co_return std::tuple{std::string(), std::string(refused->status), std::string()};
                auto& b = std::get<0>(*r);
                co_return std::tuple{std::string(b.begin(), b.end()), std::string(), std::string()};
            }(c, limit));
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(camera::kChunkedRefused.text, "Chunked-Uploads werden nicht unterstützt.");
    EXPECT_EQ(camera::kBodyTooLarge.text, "Datei zu groß");
}

TEST(HttpChecks, WhatMayStandInAHead) {
    EXPECT_TRUE(camera::is_head_token("/snap.jpg?x=1&y=%20"));
    EXPECT_TRUE(camera::is_head_token("/bild-ä.jpg"));
    for (std::string bad : {std::string(""), std::string("/a b"), std::string("/a\tb"), std::string("/a\r\nX: y"),
                            std::string("/a\x7F"), std::string("/a\0b", 4)})
        EXPECT_FALSE(camera::is_head_token(bad)) << bad;
    EXPECT_FALSE(camera::is_header_name("X:Y"));
    EXPECT_TRUE(camera::is_header_value("a b\tc"));
    EXPECT_TRUE(camera::is_header_value("Müller"));
    for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x01"),
                            std::string("\x1b[0m"), std::string("a\x7F")})
        EXPECT_FALSE(camera::is_header_value(bad)) << bad;
}

TEST(HttpChecks, APathSegmentIsPercentDecodedOnceAndStrictly) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"cam1", "cam1"},       {"tor%201%2Fx_y", "tor 1/x_y"}, {"%e4%C4", "\xe4\xc4"},
        {"a%2525", "a%25"},     {"%00", std::string("\0", 1)},  {"", ""},
        {"a%", std::nullopt},   {"a%2", std::nullopt},          {"a%zz", std::nullopt},
        {"a%2g", std::nullopt}, {"%%41", std::nullopt},
    };
    for (const auto& [segment, want] : cases) EXPECT_EQ(text::percent_decode_strict(segment), want) << segment;
}

TEST(HttpChecks, TheMultipartBoundaryIsReadByItsName) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"multipart/x-mixed-replace; boundary=myboundary", "myboundary"},
        {"multipart/x-mixed-replace;boundary=--frame", "--frame"},
        {"multipart/x-mixed-replace; BOUNDARY = frame ; charset=x", "frame"},
        {"multipart/x-mixed-replace; xboundary=foo; boundary=bar", "bar"},
        {"multipart/x-mixed-replace; name=\"boundary=foo\"; boundary=bar", "bar"},
        {"multipart/x-mixed-replace; boundary=\"a b;c\"", "a b;c"},
        {"multipart/x-mixed-replace; boundary=\"a\\\"b\"; x=1", "a\"b"},
        {"multipart/x-mixed-replace; boundary=\"frame", std::nullopt},
        {"multipart/x-mixed-replace; name=\"x; boundary=foo", std::nullopt},
        {"multipart/x-mixed-replace; boundary=", std::nullopt},
        {"multipart/x-mixed-replace; boundary=\"\"", std::nullopt},
        {"multipart/x-mixed-replace; boundary=a\x01b", std::nullopt},
        {"multipart/x-mixed-replace", std::nullopt},
        {"multipart/x-mixed-replace; boundaryx=foo", std::nullopt},
        {"boundary=foo", std::nullopt},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(camera::multipart_boundary(type), want) << type;
}

}  // namespace
}  // namespace vtr::testing
