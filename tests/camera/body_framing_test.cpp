// Where a camera's answer body ends, for bodies that arrive in one piece and
// byte by byte.
#include <gtest/gtest.h>

#include "camera/body_framing.hpp"

namespace vtr::camera {
namespace {

using Kind = BodyFraming::Kind;

TEST(BodyFraming, TellsAWholeBodyFromOneCutShort) {
    const std::vector<Header> chunked = {{"Transfer-Encoding", "gzip, Chunked"}};
    struct Case {
        std::string method;
        std::string status;
        std::vector<Header> headers;
        std::string bytes;
        Kind kind;
        std::size_t body;  // bytes that belong to the body
        bool complete;
        bool broken;
    };
    const Case cases[] = {
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "5"}}, "hallo", Kind::Length, 5, true, false},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", " 5 "}}, "hallo und mehr", Kind::Length, 5, true, false},
        {"GET", "HTTP/1.1 200 OK", {{"content-length", "50000000"}}, "hal", Kind::Length, 3, false, false},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "0"}}, "", Kind::Length, 0, true, false},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "viel"}}, "hallo", Kind::UntilTheEnd, 5, false, false},
        {"GET", "HTTP/1.1 200 OK", {}, "hallo", Kind::UntilTheEnd, 5, false, false},
        {"HEAD", "HTTP/1.1 200 OK", {{"Content-Length", "50"}}, "", Kind::None, 0, true, false},
        {"GET", "HTTP/1.1 204 No Content", {{"Content-Length", "50"}}, "x", Kind::None, 0, true, false},
        {"GET", "HTTP/1.1 304 Not Modified", chunked, "", Kind::None, 0, true, false},
        // A Transfer-Encoding wins over a Content-Length; one that does not end in chunked lasts to the end.
        {"GET",
         "HTTP/1.1 200 OK",
         {{"Transfer-Encoding", "chunked, gzip"}, {"Content-Length", "3"}},
         "hallo",
         Kind::UntilTheEnd,
         5,
         false,
         false},
        {"GET", "HTTP/1.1 200 OK", chunked, "5\r\nhallo\r\n0\r\n\r\nDanach", Kind::Chunked, 15, true, false},
        {"GET", "HTTP/1.1 200 OK", chunked, "A;ext=1\r\n0123456789\r\n0\r\nX-Summe: 1\r\nX-Mehr: 2\r\n\r\n",
         Kind::Chunked, 49, true, false},
        {"GET", "HTTP/1.1 200 OK", chunked, "5\nhallo\n0\n\n", Kind::Chunked, 11, true, false},
        {"GET", "HTTP/1.1 200 OK", chunked, "5\r\nhallo\r\n", Kind::Chunked, 10, false, false},
        {"GET", "HTTP/1.1 200 OK", chunked, "5\r\nhallo\r\n0\r\n", Kind::Chunked, 13, false, false},
        {"GET", "HTTP/1.1 200 OK", chunked, "5\r\nhalloXY", Kind::Chunked, 8, false, true},
        {"GET", "HTTP/1.1 200 OK", chunked, "\r\n5\r\nhallo", Kind::Chunked, 0, false, true},
        {"GET", "HTTP/1.1 200 OK", chunked, "1000000000000000\r\n", Kind::Chunked, 15, false, true},
    };
    for (const auto& c : cases) {
        const HttpHead head{c.status, c.headers};
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        BodyFraming whole(c.method, head);
        EXPECT_EQ(whole.kind(), c.kind) << c.bytes;
        const std::size_t taken = whole.take({data, c.bytes.size()});
        BodyFraming bytewise(c.method, head);
        std::size_t taken_bytewise = 0;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) taken_bytewise += bytewise.take({data + i, 1});
        for (const BodyFraming* f : {&whole, &bytewise}) {
            EXPECT_EQ(f->complete(), c.complete) << c.bytes;
            EXPECT_EQ(f->broken(), c.broken) << c.bytes;
            EXPECT_EQ(f->seen(), c.body) << c.bytes;
        }
        EXPECT_EQ(taken, c.body) << c.bytes;
        EXPECT_EQ(taken_bytewise, c.body) << c.bytes;
    }
}

}  // namespace
}  // namespace vtr::camera
