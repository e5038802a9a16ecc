// camera_request against the fake camera: attempts, challenges, nonce
// counts, the request head and what refuses an exchange.
#include <gtest/gtest.h>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"

namespace vtr::testing {
namespace {

using plants::CameraVendor;
using Auth = FakeCamera::Auth;

// A status of 0 means that no answer came, and `error` then holds the reason. With any other
// status `error` is empty.
struct Exchange {
    std::uint16_t status = 0;
    std::string body;
    std::string error;
};

Exchange exchange(Runtime& rt, std::shared_ptr<camera::CameraClient> client, std::string method, std::string target,
                  std::vector<camera::Header> headers = {{"User-Agent", "Vantiro"}}, std::string body = {}) {
    // The arguments go in as parameters, which the coroutine keeps in its own frame while it runs
    // on the runtime's thread; captures would stay in the lambda object. The calling thread blocks
    // in `run` until the result is there.
    return rt.run([](auto c, std::string m, std::string t, std::vector<camera::Header> h,
                     std::string b) -> boost::asio::awaitable<Exchange> {
        Exchange out;
        auto r = co_await camera::camera_request(c, std::move(m), std::move(t), "HTTP/1.0", std::move(h),
                                                 std::vector<std::uint8_t>(b.begin(), b.end()));
        if (!r) {
            out.error = r.error().text();
            co_return out;
        }
        out.status = r->status();
        // A failed read of the body leaves both `body` and `error` empty and the status as it was,
        // so an empty body does not prove that the camera sent none.
        auto got = co_await camera::read_body(r->body, r->head, 1 << 20);
        if (got) out.body.assign(got->begin(), got->end());
        co_return out;
    }(std::move(client), std::move(method), std::move(target), std::move(headers), std::move(body)));
}

Exchange get(Runtime& rt, std::shared_ptr<camera::CameraClient> client, std::string path) {
    return exchange(rt, std::move(client), "GET", std::move(path));
}

class ClientTest : public ::testing::Test {
protected:
    // As a member of the fixture, the runtime outlives the cameras and clients declared in a
    // test's body, and each test gets a new one.
    Runtime rt;
};

TEST_F(ClientTest, EachKindOfChallengeIsAnsweredOnceAndThenSentAtOnce) {
    struct Case {
        Auth auth;
        bool qop;
        std::string scheme;  // what the repeat must carry
    };
    // `DigestBoth` expects SHA-256, the stronger of the two. The last row repeats MD5 without qop,
    // where no nonce count is sent.
    const Case cases[] = {
        {Auth::Basic, true, "Basic "},
        {Auth::DigestMd5, true, "algorithm=MD5"},
        {Auth::DigestSha256, true, "algorithm=SHA-256"},
        {Auth::DigestBoth, true, "algorithm=SHA-256"},
        {Auth::DigestMd5, false, "algorithm=MD5"},
    };
    for (const auto& c : cases) {
        // The quotes in the password and the backslash in the opaque value exercise the escaping;
        // client and camera must still arrive at the same credentials.
        FakeCamera cam(CameraVendor::Axis, "root", "geheim \"1\"");
        cam.require(c.auth, c.qop, std::string("op\\aque"));
        auto client = make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "geheim \"1\""));
        // Three requests make four connections: the first is sent without credentials, gets its
        // 401 and is repeated, and the next two use the remembered challenge at once.
        for (int i = 0; i < 3; ++i) {
            auto r = get(rt, client, "/axis-cgi/jpg/image.cgi?resolution=640x480");
            EXPECT_EQ(r.status, 200) << c.scheme << " " << r.error;
        }
        // One 401 for the first request, none after it.
        EXPECT_EQ(cam.connections(), 4) << c.scheme;
        EXPECT_EQ(cam.auth_failures(), std::vector<std::string>{}) << c.scheme;
        auto reqs = cam.requests();
        ASSERT_EQ(reqs.size(), 4U);
        EXPECT_FALSE(reqs[0].has_header("Authorization"));
        EXPECT_NE(reqs[1].header("Authorization").find(c.scheme), std::string::npos) << reqs[1].header("Authorization");
        // The first request carries no count, so the second one on the wire has 1 and the fourth
        // has 3. Basic and Digest without qop have no count to check.
        if (c.auth != Auth::Basic && c.qop) {
            EXPECT_NE(reqs[1].header("Authorization").find("nc=00000001"), std::string::npos);
            EXPECT_NE(reqs[3].header("Authorization").find("nc=00000003"), std::string::npos);
        }
    }
}

TEST_F(ClientTest, AStreamWithoutLengthIsReadToTheEndOfTheConnection) {
    FakeCamera cam(CameraVendor::Axis, "root", "pw");
    cam.require(Auth::DigestSha256);
    auto client = make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "pw"));
    // If the request fails, the status is 0 and the error text takes the place of the type, which
    // is why the status check prints `type`. The strings are copied because the response ends with
    // the coroutine.
    auto [status, type, body] = rt.run([](auto c) -> boost::asio::awaitable<std::tuple<int, std::string, std::string>> {
        auto r = co_await camera::camera_get(c, "/axis-cgi/mjpg/video.cgi");
        if (!r) co_return std::tuple{0, r.error().text(), std::string()};
        std::string type(camera::find_header(r->head.headers, "Content-Type").value_or(""));
        auto b = co_await camera::read_body(r->body, r->head, 1 << 20);
        co_return std::tuple{int(r->status()), type, b ? std::string(b->begin(), b->end()) : b.error().text()};
    }(client));
    EXPECT_EQ(status, 200) << type;
    EXPECT_EQ(type, "multipart/x-mixed-replace; boundary=myboundary");
    std::size_t parts = 0;
    // The line break in the pattern keeps a closing "--myboundary--" from being counted as a part.
    for (auto at = body.find("--myboundary\r\n"); at != std::string::npos; at = body.find("--myboundary\r\n", at + 1))
        ++parts;
    EXPECT_EQ(parts, 3U);
}

TEST_F(ClientTest, AStaleNonceIsReplacedAndCountedAfresh) {
    FakeCamera cam(CameraVendor::Axis, "root", "pw");
    cam.require(Auth::DigestSha256);
    // Each nonce is good for one use. The four requests are: no credentials, 401; first nonce with
    // count 1, accepted; the same nonce with count 2, refused as stale; second nonce with count 1,
    // accepted.
    cam.nonce_uses(1);
    auto client = make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "pw"));
    EXPECT_EQ(get(rt, client, "/axis-cgi/jpg/image.cgi").status, 200);
    EXPECT_EQ(get(rt, client, "/axis-cgi/jpg/image.cgi").status, 200);
    auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 4U);
    EXPECT_NE(reqs[2].header("Authorization").find("nc=00000002"), std::string::npos);
    EXPECT_NE(reqs[3].header("Authorization").find("nc=00000001"), std::string::npos);
    // The pattern has no closing quote, so only the beginning of the nonce is compared.
    EXPECT_NE(reqs[3].header("Authorization").find("nonce=\"nonce2"), std::string::npos);
    EXPECT_TRUE(cam.auth_failures().empty());
}

TEST_F(ClientTest, ConcurrentRequestsSendDifferentNonceCounts) {
    FakeCamera cam(CameraVendor::Axis, "root", "pw");
    cam.require(Auth::DigestSha256);
    auto client = make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "pw"));
    // This first request fetches the challenge. Without it, the parallel requests could each start
    // without credentials and get a 401 of their own, and the number of connections would not be
    // fixed.
    ASSERT_EQ(get(rt, client, "/axis-cgi/jpg/image.cgi").status, 200);
    std::vector<std::future<Exchange>> running;
    // `std::launch::async` gives each request its own thread; with the default policy they could
    // be put off until `get` and run one after another. Their coroutines share the runtime's
    // single thread.
    for (int i = 0; i < 8; ++i)
        running.push_back(std::async(std::launch::async, [&] { return get(rt, client, "/axis-cgi/jpg/image.cgi"); }));
    for (auto& r : running) EXPECT_EQ(r.get().status, 200);
    // Two connections for the first request, 401 and repeat, plus eight that carry credentials at
    // once.
    EXPECT_EQ(cam.connections(), 10);
    EXPECT_TRUE(cam.auth_failures().empty());
    // One count for the first repeat and eight for the parallel requests: none was used twice or
    // skipped.
    EXPECT_EQ(client->nonce_count.load(), 9U);
}

TEST_F(ClientTest, A401IsTheAnswerWhenNoRepeatCanHelp) {
    // No credentials: no second attempt.
    FakeCamera open(CameraVendor::Axis);
    open.require(Auth::DigestMd5);
    auto anonymous = make_client(test_camera(CameraVendor::Axis, open.port()));
    EXPECT_EQ(get(rt, anonymous, "/axis-cgi/jpg/image.cgi").status, 401);
    EXPECT_EQ(open.connections(), 1);
    // A 401 is returned as a status and not as a failed exchange, so its message is made
    // separately from the client and the status.
    EXPECT_EQ(camera::http_status_error(*anonymous, 401).text(),
              "Kamera „Tor Süd“: Anmeldung abgelehnt (HTTP 401). Benutzername und Kennwort prüfen.");

    // Wrong password: the repeat is refused too, and that 401 is the answer.
    FakeCamera strict(CameraVendor::Axis, "root", "right");
    strict.require(Auth::Basic);
    auto wrong = make_client(test_camera(CameraVendor::Axis, strict.port(), "root", "wrong"));
    EXPECT_EQ(get(rt, wrong, "/axis-cgi/jpg/image.cgi").status, 401);
    // One attempt without credentials and one with them; the second 401 must not start a third.
    EXPECT_EQ(strict.connections(), 2);

    // Only unusable challenges.
    FakeCamera sess(CameraVendor::Axis, "root", "pw");
    // The client has credentials here, but MD5-sess is an algorithm it does not choose, so there
    // is nothing to repeat the request with.
    sess.script("image.cgi", [] {
        auto r = FakeReply::status(401, "Unauthorized");
        r.headers.push_back({"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"});
        return r;
    }());
    auto client = make_client(test_camera(CameraVendor::Axis, sess.port(), "root", "pw"));
    EXPECT_EQ(get(rt, client, "/axis-cgi/jpg/image.cgi").status, 401);
    EXPECT_EQ(sess.connections(), 1);
}

TEST_F(ClientTest, TheRequestHeadIsWrittenInItsOrder) {
    FakeCamera cam(CameraVendor::Reolink);
    auto camera = test_camera(CameraVendor::Reolink, cam.port());
    auto client = make_client(camera);
    rt.run([](auto c) -> boost::asio::awaitable<void> {
        auto r = co_await camera::camera_get(c, "/cgi-bin/api.cgi?cmd=Snap&channel=0");
        EXPECT_TRUE(r.ok());
    }(client));
    // A POST without a body still states a length of 0, whereas the GET before it has no
    // Content-Length at all.
    exchange(rt, client, "POST", "/cgi-bin/api.cgi?cmd=GetEnc", {{"User-Agent", "Vantiro"}});
    // The length follows the body and not the method: two bytes in a GET give "2".
    exchange(rt, client, "GET", "/x", {}, "ab");
    auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 3U);
    const std::string host = "127.0.0.1:" + std::to_string(cam.port());
    using H = std::vector<std::pair<std::string, std::string>>;
    // Comparing the full list checks the order and that nothing else is sent: Host first, then the
    // caller's headers, then Connection last.
    EXPECT_EQ(reqs[0].headers,
              (H{{"Host", host}, {"User-Agent", "Vantiro"}, {"Accept", "*/*"}, {"Connection", "close"}}));
    EXPECT_EQ(reqs[0].version, "HTTP/1.0");
    EXPECT_EQ(reqs[1].headers,
              (H{{"Host", host}, {"User-Agent", "Vantiro"}, {"Content-Length", "0"}, {"Connection", "close"}}));
    EXPECT_EQ(reqs[2].header("Content-Length"), "2");
    EXPECT_EQ(reqs[2].body, "ab");

    // The default port 80 is left out of the Host value.
    camera.port = 80;
    EXPECT_EQ(camera::host_header_value(*make_client(camera)), "127.0.0.1");
    // The spaces around the address are dropped, and an IPv6 address gets brackets so that its
    // colons stay apart from the one before the port.
    camera.host = " ::1 ";
    camera.port = 8080;
    EXPECT_EQ(camera::host_header_value(*make_client(camera)), "[::1]:8080");
}

TEST_F(ClientTest, FailedExchangesNameTheCamera) {
    std::uint16_t closed_port;
    {
        // This camera only supplies a port number. Once the block ends nothing listens there, and
        // the connection is refused.
        FakeCamera gone(CameraVendor::Other);
        closed_port = gone.port();
    }
    const std::string at = "127.0.0.1:" + std::to_string(closed_port);
    auto refused = get(rt, make_client(test_camera(CameraVendor::Other, closed_port)), "/");
    // `rfind` with position 0 tests for a prefix. The text after it is the system's reason for the
    // refusal and is left open.
    EXPECT_EQ(refused.error.rfind("Kamera „Tor Süd“ (" + at + ") nicht erreichbar: " + at + " nicht erreichbar: ", 0),
              0U)
        << refused.error;

    auto outside = test_camera(CameraVendor::Other, 80);
    // This address lies outside what the loopback route allows, so the message speaks of the
    // tunnel's range and not of a refused connection.
    outside.host = "10.1.2.3";
    EXPECT_EQ(get(rt, make_client(outside), "/").error,
              "Kamera „Tor Süd“ (10.1.2.3:80) nicht erreichbar: Die Adresse 10.1.2.3 liegt nicht im erlaubten Bereich "
              "des Tunnels (AllowedIPs der WireGuard-Konfiguration).");

    FakeCamera cam(CameraVendor::Other);
    auto route = loopback_route();
    // The camera itself is listening, so the failure below can only come from the route, which is
    // marked as stopped before the client uses it. The cast relies on `loopback_route` supplying a
    // `LoopbackControl`.
    static_cast<LoopbackControl&>(route->in_process()->handle->control()).stopped_ = true;
    auto camera = test_camera(CameraVendor::Other, cam.port());
    // Built by hand because `make_client` calls `loopback_route` itself and would not use the
    // stopped route.
    auto ended = std::make_shared<camera::CameraClient>(camera, *camera::camera_address(camera), route,
                                                        boost::asio::any_io_executor{}, fast_limits());
    EXPECT_EQ(get(rt, ended, "/").error, "Kamera „Tor Süd“ (127.0.0.1:" + std::to_string(cam.port()) +
                                             ") nicht erreichbar: Tunnel ist nicht mehr aktiv");

    auto client = make_client(camera);
    // The head never completes, so the exchange ends by the 300 ms that `fast_limits` allows for
    // it.
    cam.script("/", FakeReply::failing(FakeReply::Fault::StallHead));
    EXPECT_EQ(get(rt, client, "/").error, "Kamera „Tor Süd“ antwortet nicht (Zeitüberschreitung)");
    cam.script("/", FakeReply::failing(FakeReply::Fault::CloseAtOnce));
    EXPECT_EQ(get(rt, client, "/").error, "Kamera „Tor Süd“ hat die Verbindung ohne Antwort geschlossen");
    // A status line without a reason phrase is an answer like any other.
    cam.script("/", FakeReply::status(500));
    EXPECT_EQ(get(rt, client, "/").status, 500);
    EXPECT_EQ(camera::http_status_error(*client, 500).text(), "Kamera „Tor Süd“ meldet HTTP 500");
    EXPECT_EQ(camera::http_status_error(*client, 404).text(),
              "Kamera „Tor Süd“: Bildpfad nicht gefunden (HTTP 404). Hersteller oder Pfad prüfen.");
}

TEST_F(ClientTest, NothingThatCouldEndALineReachesTheCamera) {
    // Camera and client have the same user name, so the refusal at the end comes from its line
    // break and not from wrong credentials.
    FakeCamera cam(CameraVendor::Axis, "root\r\nX-Injected: 1", "pw");
    cam.require(Auth::DigestMd5);
    auto client = make_client(test_camera(CameraVendor::Axis, cam.port(), "root\r\nX-Injected: 1", "pw"));
    const std::string bad_line =
        "Kamera „Tor Süd“: Methode oder Pfad enthält Leer- oder Steuerzeichen; die Anfrage wird nicht gesendet.";
    EXPECT_EQ(get(rt, client, "/a b").error, bad_line);
    EXPECT_EQ(get(rt, client, "/a\r\nHost: evil").error, bad_line);
    // The length of 3 is given because a plain literal would end at the zero byte and pass as
    // "/a".
    EXPECT_EQ(get(rt, client, std::string("/a\0", 3)).error, bad_line);
    EXPECT_EQ(get(rt, client, "/a\x7F").error, bad_line);
    // A space in the method is refused like one in the path, since either would shift the fields
    // of the request line.
    EXPECT_EQ(exchange(rt, client, "GET /x", "/").error, bad_line);
    EXPECT_EQ(exchange(rt, client, "GET", "/", {{"X-A", "1\r\nX-B: 2"}}).error,
              "Kamera „Tor Süd“: Kopfzeile „X-A“ ist ungültig; die Anfrage wird nicht gesendet.");
    // All the refusals above happen before a connection is opened.
    EXPECT_EQ(cam.connections(), 0);
    // A user name with a line break gets its 401, and no Digest repeat.
    EXPECT_EQ(get(rt, client, "/axis-cgi/jpg/image.cgi").error,
              "Kamera „Tor Süd“: Benutzername enthält einen Zeilenumbruch oder ein Nullzeichen.");
    // The one connection is the attempt without credentials; the repeat is given up before it
    // connects.
    EXPECT_EQ(cam.connections(), 1);
}

}  // namespace
}  // namespace vtr::testing
