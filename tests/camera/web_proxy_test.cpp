// The camera web proxy: what it rewrites, whom it admits, and whole
// exchanges between a plain socket as the browser and the fake camera's
// web interface behind the loopback route.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "camera/browser.hpp"
#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/proxy.hpp"
#include "camera/web_proxy.hpp"

namespace vtr::testing {
namespace {

using namespace std::chrono_literals;
using camera::Header;
using plants::CameraVendor;

const std::string kLocal = "http://127.0.0.1:4711";
const std::string kCamera = "http://10.0.0.5";

TEST(WebProxyRewrites, WhatTheCameraGetsOfTheBrowsersHeaders) {
    struct Case {
        Header in;
        std::optional<std::string> out;  // the forwarded value, none when left out
    };
    const Case cases[] = {
        {{"Host", "127.0.0.1:4711"}, std::nullopt},
        {{"connection", "keep-alive"}, std::nullopt},
        {{"Keep-Alive", "timeout=5"}, std::nullopt},
        {{"Proxy-Connection", "keep-alive"}, std::nullopt},
        {{"Proxy-Authorization", "Basic eDp5"}, std::nullopt},
        {{"TE", "trailers"}, std::nullopt},
        {{"Upgrade", "websocket"}, std::nullopt},
        {{"Content-Length", "5"}, std::nullopt},
        {{"Transfer-Encoding", "gzip"}, std::nullopt},
        {{"AUTHORIZATION", "Basic eDp5"}, std::nullopt},
        {{"Cookie", " a=1 ;vantiro_session=tok;  b=2 "}, "a=1; b=2"},
        {{"cookie", "vantiro_session=tok"}, std::nullopt},
        {{"Cookie", "vantiro_session=someone-else; axis_sid=7"}, "axis_sid=7"},
        {{"Cookie", "vantiro_sessionX=1"}, "vantiro_sessionX=1"},
        {{"Origin", "http://127.0.0.1:4711"}, "http://10.0.0.5"},
        {{"Referer", "http://127.0.0.1:4711/login.html?next=http://127.0.0.1:4711/"},
         "http://10.0.0.5/login.html?next=http://10.0.0.5/"},
        {{"referer", "http://127.0.0.1:47110/x"}, "http://127.0.0.1:47110/x"},
        {{"Accept", "text/html"}, "text/html"},
        {{"X-Requested-With", "http://127.0.0.1:4711"}, "http://127.0.0.1:4711"},
    };
    std::vector<Header> all;
    std::vector<Header> want;
    for (const auto& c : cases) {
        auto got = camera::camera_request_headers({c.in}, kLocal, kCamera);
        if (c.out) {
            ASSERT_EQ(got.size(), 1U) << c.in.first;
            EXPECT_EQ(got[0], Header(c.in.first, *c.out));
            want.emplace_back(c.in.first, *c.out);
        } else {
            EXPECT_TRUE(got.empty()) << c.in.first << ": " << c.in.second;
        }
        all.push_back(c.in);
    }
    EXPECT_EQ(camera::camera_request_headers(all, kLocal, kCamera), want) << "the order is kept";
}

TEST(WebProxyRewrites, WhatTheBrowserGetsOfTheCamerasAnswer) {
    const camera::HttpHead head{"HTTP/1.0 302 Found",
                                {{"Location", "http://10.0.0.5/index.html"},
                                 {"Connection", "keep-alive"},
                                 {"keep-alive", "timeout=5"},
                                 {"Set-Cookie", "axis_sid=1; Path=/"},
                                 {"Set-Cookie", "vantiro_session=camera; Path=/"},
                                 {"set-cookie", " vantiro_session =x"},
                                 {"Set-Cookie", "vantiro_session_x=2"},
                                 {"Content-Length", "0"},
                                 {"Transfer-Encoding", "chunked"},
                                 {"X-Link", "http://10.0.0.5/"}}};
    EXPECT_EQ(camera::browser_response_head(head, kCamera, kLocal),
              "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:4711/index.html\r\n"
              "Set-Cookie: axis_sid=1; Path=/\r\nSet-Cookie: vantiro_session_x=2\r\nContent-Length: 0\r\n"
              "Transfer-Encoding: chunked\r\nX-Link: http://10.0.0.5/\r\nConnection: close\r\n\r\n");
    for (const auto& [location, want] : std::vector<std::pair<std::string, std::string>>{
             {"/login.html", "/login.html"},
             {"http://10.0.0.50/index.html", "http://10.0.0.50/index.html"},
             {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/"},
             {"http://10.0.0.5", "http://127.0.0.1:4711"}}) {
        EXPECT_EQ(camera::browser_response_head({"HTTP/1.1 301 Moved", {{"location", location}}}, kCamera, kLocal),
                  "HTTP/1.1 301 Moved\r\nlocation: " + want + "\r\nConnection: close\r\n\r\n");
    }
}

TEST(WebProxyRewrites, AHeaderThatCouldReadAsTwoIsDropped) {
    const camera::HttpHead head{"HTTP/1.1 200 OK",
                                {{"X-A", "1\rSet-Cookie: vantiro_session=evil; Path=/"},
                                 {"X-B", std::string("1\0Set-Cookie: a=b", 17)},
                                 {"X-C", "\x1b[31mrot"},
                                 {"X-D", "a\x7F"},
                                 {"X E", "1"},
                                 {"X\rSet-Cookie", "vantiro_session=evil"},
                                 {"X-Tab", "a\tb"},
                                 {"X-Name", "Müller"}}};
    EXPECT_EQ(camera::browser_response_head(head, kCamera, kLocal),
              "HTTP/1.1 200 OK\r\nX-Tab: a\tb\r\nX-Name: Müller\r\nConnection: close\r\n\r\n");
}

// The status line too: one with a control byte keeps only its status code.
TEST(WebProxyRewrites, AStatusLineThatCouldReadAsTwoKeepsItsCodeOnly) {
    for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
             {"HTTP/1.1 200 OK\rSet-Cookie: vantiro_session=evil", "HTTP/1.1 200 "},
             {std::string("HTTP/1.0 404 Not\0Found", 22), "HTTP/1.1 404 "},
             {"HTTP/1.1 \x1b[31m", "HTTP/1.1 502 "},
             {"HTTP/1.1 99 \x7f", "HTTP/1.1 502 "},
             {"HTTP/1.1 200\tOK", "HTTP/1.1 200\tOK"}}) {
        EXPECT_EQ(camera::browser_response_head({line, {{"X-A", "1"}}}, kCamera, kLocal),
                  want + "\r\nX-A: 1\r\nConnection: close\r\n\r\n");
    }
}

TEST(WebProxyRewrites, OnlyTheSessionCookieAdmits) {
    struct Case {
        std::vector<Header> headers;
        bool admitted;
    };
    const Case cases[] = {
        {{{"Cookie", "a=1;  vantiro_session=tok ;b=2"}}, true},
        {{{"COOKIE", "vantiro_session=tok"}}, true},
        {{{"Cookie", "a=1"}, {"cookie", "vantiro_session=tok"}}, true},
        {{{"Cookie", "vantiro_session=tok2"}}, false},
        {{{"Cookie", "vantiro_session=to"}}, false},
        {{{"Cookie", "x_vantiro_session=tok"}}, false},
        {{{"X-Cookie", "vantiro_session=tok"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera::admits(c.headers, "tok"), c.admitted)
            << (c.headers.empty() ? std::string("none") : c.headers.back().second);
    }
}

class WebProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        cam.require(FakeCamera::Auth::DigestMd5);
        camera::WebProxyLimits limits;
        limits.server.web_request_head = 300ms;
        limits.server.web_request_body = 1000;
        auto started =
            camera::WebProxy::start(make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "geheim")), limits);
        ASSERT_TRUE(started) << started.error().text();
        proxy = std::move(started).value();
        cookie = "Cookie: vantiro_session=" + proxy->token() + "\r\n";
        local = "http://127.0.0.1:" + std::to_string(proxy->port());
        camera_origin = "http://127.0.0.1:" + std::to_string(cam.port());
    }

    BrowserAnswer get(const std::string& target, const std::string& extra = {}) {
        return browse(proxy->port(), request("GET", target, cookie + extra));
    }

    FakeCamera cam{CameraVendor::Axis, "root", "geheim"};
    std::unique_ptr<camera::WebProxy> proxy;
    std::string cookie, local, camera_origin;
};

TEST_F(WebProxyTest, TheEntryUrlSetsTheSessionCookieAndNothingElseGetsInWithoutIt) {
    const std::string entry = "/__vantiro/" + proxy->token();
    EXPECT_EQ(proxy->entry_url(), local + entry);
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: vantiro_session=" + proxy->token() +
                                 "; Path=/; HttpOnly; SameSite=Lax\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (const std::string method : {"GET", "POST"}) {
        auto a = browse(proxy->port(), request(method, entry));
        EXPECT_EQ(a.bytes, redirect) << method;
        EXPECT_TRUE(a.closed);
    }
    const std::string forbidden = "HTTP/1.1 403 Forbidden";
    for (const std::string& extra : {std::string(), std::string("Cookie: vantiro_session=falsch\r\n"),
                                     "Cookie: vantiro_session=" + proxy->token() + "x\r\n"}) {
        for (const std::string& target : {entry + "?x=1", entry + "/", std::string("/index.html")}) {
            auto a = browse(proxy->port(), request("GET", target, extra));
            EXPECT_EQ(a.status_line(), forbidden) << target << " " << extra;
            EXPECT_EQ(a.body(), "Nur über Vantiro erreichbar.");
            EXPECT_TRUE(a.closed);
        }
    }
    // Admission comes before the refusal of a chunked body.
    EXPECT_EQ(browse(proxy->port(), request("POST", "/login.cgi", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"))
                  .status_line(),
              forbidden);
    EXPECT_TRUE(cam.requests().empty()) << "nothing reached the camera";
}

TEST_F(WebProxyTest, ALoginOnTheCamerasOwnPagesWithDigestUnderneath) {
    // "/" redirects to the camera's own absolute URL, which comes back on the proxy.
    auto home = get("/");
    EXPECT_EQ(home.status_line(), "HTTP/1.0 302 Found");
    EXPECT_EQ(home.header("Location"), local + "/login.html");
    EXPECT_EQ(home.header("Connection"), "close");
    auto form = get("/login.html", "Referer: " + local + "/\r\n");
    EXPECT_EQ(form.status_line(), "HTTP/1.0 200 OK");
    EXPECT_NE(form.body().find("action=\"/login.cgi\""), std::string::npos);

    const std::string body = "user=root&pass=geheim";
    auto login = browse(proxy->port(), request("POST", "/login.cgi",
                                               cookie + "Origin: " + local + "\r\nReferer: " + local +
                                                   "/login.html\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                   "Content-Length: " +
                                                   std::to_string(body.size()) + "\r\n",
                                               body));
    EXPECT_EQ(login.status_line(), "HTTP/1.0 302 Found");
    EXPECT_EQ(login.header("Location"), local + "/index.html");
    ASSERT_EQ(cam.axis_web_sessions().size(), 1U);
    const std::string sid = cam.axis_web_sessions()[0];
    EXPECT_EQ(login.header("Set-Cookie"), "axis_sid=" + sid + "; Path=/; HttpOnly");

    auto page = browse(
        proxy->port(),
        request("GET", "/index.html", "Cookie: vantiro_session=" + proxy->token() + "; axis_sid=" + sid + "\r\n"));
    EXPECT_EQ(page.status_line(), "HTTP/1.0 200 OK");
    EXPECT_NE(page.body().find("Angemeldet: " + sid), std::string::npos) << page.bytes;
    // Without the camera's own cookie its page sends the browser back, relatively.
    EXPECT_EQ(get("/index.html").header("Location"), "/login.html");

    auto posted = cam.requests_to("/login.cgi");
    ASSERT_FALSE(posted.empty());
    const FakeRequest& p = posted.back();
    EXPECT_EQ(p.body, body);
    EXPECT_EQ(p.header("Origin"), camera_origin);
    EXPECT_EQ(p.header("Referer"), camera_origin + "/login.html");
    EXPECT_EQ(p.header("Host"), "127.0.0.1:" + std::to_string(cam.port()));
    EXPECT_EQ(p.header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(p.has_header("Cookie")) << "the session cookie alone is not forwarded";
    EXPECT_TRUE(p.header("Authorization").starts_with("Digest ")) << "the proxy answered the camera's challenge";
    auto shown = cam.requests_to("/index.html");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().header("Cookie"), "axis_sid=" + sid);
    EXPECT_TRUE(cam.auth_failures().empty()) << cam.auth_failures().front();
}

TEST_F(WebProxyTest, TheCameraCannotTakeTheSessionOverAndEveryAnswerEndsItsConnection) {
    FakeReply evil = FakeReply::status(200, "OK");
    evil.headers = {{"Set-Cookie", "vantiro_session=camera; Path=/"},
                    {"Set-Cookie", "theme=dark"},
                    {"Connection", "keep-alive"},
                    {"Keep-Alive", "timeout=60"}};
    evil.body = "hallo";
    cam.script("/evil", evil);
    // Two requests in one go, asking to keep the connection: one answer, then the end.
    const std::string twice =
        request("GET", "/evil", cookie + "Connection: keep-alive\r\n") + request("GET", "/evil", cookie);
    auto a = browse(proxy->port(), twice);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.head(), "HTTP/1.0 200 OK\r\nSet-Cookie: theme=dark\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.body(), "hallo");
    EXPECT_EQ(cam.requests_to("/evil").size(), 1U);

    // A chunked answer goes through with its header and its chunks as they are.
    FakeReply chunked;
    chunked.headers = {{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}};
    chunked.body = "5\r\nhallo\r\n0\r\n\r\n";
    chunked.content_length = false;
    cam.script("/chunked", chunked);
    auto c = get("/chunked");
    EXPECT_EQ(c.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(c.body(), chunked.body);

    // A bare method is a request for "/".
    auto bare = browse(proxy->port(), "GET\r\n" + cookie + "\r\n");
    EXPECT_EQ(bare.header("Location"), local + "/login.html");
    EXPECT_EQ(cam.requests().back().target, "/");
}

// Only an answer the camera sent whole ends with an orderly close; one it cut
// short ends with a reset, which a browser takes for a failed download.
TEST_F(WebProxyTest, AnAnswerTheCameraCutsShortReachesTheBrowserCutOff) {
    using Fault = FakeReply::Fault;
    const std::string two_mb(2000000, 'x');
    struct Case {
        std::string path;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;  // given instead of the camera's Content-Length
        std::string body;
        Fault fault;
        bool reset;
        std::string relayed;  // the body the browser gets
    };
    const std::vector<std::pair<std::string, std::string>> fifty_mb = {{"Content-Length", "50000000"}};
    const std::vector<std::pair<std::string, std::string>> chunked = {{"Transfer-Encoding", "chunked"}};
    const Case cases[] = {
        {"/cut-close", "GET", fifty_mb, two_mb, Fault::None, true, two_mb},
        {"/cut-chunked", "GET", chunked, "5\r\nhallo\r\n", Fault::None, true, "5\r\nhallo\r\n"},
        {"/bad-chunk", "GET", chunked, "5\r\nhallo\r\nzz\r\n", Fault::None, true, "5\r\nhallo\r\n"},
        // A whole body ends the answer, however long the camera stays.
        {"/whole", "GET", {{"Content-Length", "5"}}, "hallo", Fault::StallAfterBody, false, "hallo"},
        {"/whole-chunked", "GET", chunked, "5\r\nhallo\r\n0\r\nX-Summe: 1\r\n\r\n", Fault::StallAfterBody, false,
         "5\r\nhallo\r\n0\r\nX-Summe: 1\r\n\r\n"},
        {"/more", "GET", {{"Content-Length", "5"}}, "hallo und mehr", Fault::None, false, "hallo"},
        {"/head", "HEAD", fifty_mb, "", Fault::None, false, ""},
        {"/until-the-end", "GET", {}, "hallo", Fault::None, false, "hallo"},
    };
    for (const auto& c : cases) {
        FakeReply reply;
        reply.headers = c.headers;
        reply.body = c.body;
        reply.content_length = false;
        reply.fault = c.fault;
        cam.script(c.path, reply);
        auto a = browse(proxy->port(), request(c.method, c.path, cookie));
        EXPECT_TRUE(a.closed) << c.path;
        EXPECT_EQ(a.reset, c.reset) << c.path;
        EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK") << c.path;
        // A reset may overtake what the browser had not read yet.
        const std::string body = a.body();
        const bool relayed = c.reset ? c.relayed.starts_with(body) : body == c.relayed;
        EXPECT_TRUE(relayed) << c.path << ": " << body.size() << " bytes, " << body.substr(0, 40);
    }

    // A reset by the camera is passed on; what arrived before it may be less.
    cam.script("/cut-reset", [&] {
        FakeReply r;
        r.headers = fifty_mb;
        r.body = two_mb;
        r.content_length = false;
        r.fault = Fault::ResetAfterBody;
        return r;
    }());
    auto reset = browse(proxy->port(), request("GET", "/cut-reset", cookie));
    EXPECT_TRUE(reset.reset);
    EXPECT_LE(reset.body().size(), two_mb.size());
}

// Dropping the proxy (the session's end) ends a download under way with a
// reset, and the proxy lets go of the camera.
TEST_F(WebProxyTest, ADownloadUnderWayEndsWithTheProxy) {
    FakeReply stalled;
    stalled.headers = {{"Content-Length", "50000000"}};
    stalled.body = std::string(2000000, 'x');
    stalled.content_length = false;
    stalled.fault = FakeReply::Fault::StallAfterBody;
    cam.script("/gross.bin", stalled);
    const std::uint16_t port = proxy->port();
    auto download =
        std::async(std::launch::async, [&] { return browse(port, request("GET", "/gross.bin", cookie), 20s); });
    for (int i = 0; i < 200 && cam.open_connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cam.open_connections(), 1);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(download.wait_for(0s), std::future_status::timeout) << "the camera holds the download open";

    proxy.reset();
    ASSERT_EQ(download.wait_for(5s), std::future_status::ready) << "the download outlived its proxy";
    auto a = download.get();
    EXPECT_TRUE(a.reset);
    EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK");
    EXPECT_LT(a.body().size(), 50000000U);
    for (int i = 0; i < 200 && cam.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cam.open_connections(), 0) << "the proxy still holds the camera's connection";
}

TEST_F(WebProxyTest, RequestBodiesWithinTheLimitsOnly) {
    struct Case {
        std::string extra;  // header lines
        std::string body;
        std::string status;  // the proxy's own refusal, "" when the camera answers
        std::string text;
    };
    const Case cases[] = {
        {"Transfer-Encoding: gzip, CHUNKED\r\n", "0\r\n\r\n", "HTTP/1.1 411 Length Required",
         "Chunked-Uploads werden nicht unterstützt."},
        // No coding at all reaches the camera, whatever it says.
        {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", "HTTP/1.1 411 Length Required",
         "Chunked-Uploads werden nicht unterstützt."},
        {"Content-Length: 1001\r\n", "", "HTTP/1.1 413 Payload Too Large", "Datei zu groß"},
        {"Content-Length: 1000\r\n", std::string(1000, 'b'), "", ""},
        {"Content-Length: viel\r\n", "", "", ""},
    };
    for (const auto& c : cases) {
        const std::size_t before = cam.requests_to("/upload").size();
        auto a = browse(proxy->port(), request("POST", "/upload", cookie + c.extra, c.body));
        EXPECT_TRUE(a.closed) << c.extra;
        if (!c.status.empty()) {
            EXPECT_EQ(a.status_line(), c.status) << c.extra;
            EXPECT_EQ(a.body(), c.text);
            EXPECT_EQ(cam.requests_to("/upload").size(), before) << c.extra;
            continue;
        }
        // The first attempt meets the camera's Digest challenge, the second gets through.
        auto got = cam.requests_to("/upload");
        ASSERT_GT(got.size(), before) << c.extra;
        EXPECT_EQ(got.back().body, c.body) << c.extra;
        EXPECT_FALSE(got.back().has_header("Transfer-Encoding"));
        EXPECT_EQ(a.status_line(), "HTTP/1.0 404 Not Found") << "the camera's own answer";
    }
}

TEST_F(WebProxyTest, WhatCouldBreakTheCamerasHeadIsNeverSent) {
    struct Case {
        std::string request;
        std::string text;  // the 502's body
    };
    const std::string refused = "; die Anfrage wird nicht gesendet.";
    const Case cases[] = {
        {request("GET", "/index.html", cookie + "X Bad: 1\r\n"),
         "Kamera „Tor Süd“: Kopfzeile „X Bad“ ist ungültig" + refused},
        {request("GET", "/index.html", cookie + std::string("X-Null: a\0b\r\n", 13)),
         "Kamera „Tor Süd“: Kopfzeile „X-Null“ ist ungültig" + refused},
        {request("GET", "/index\x01.html", cookie),
         "Kamera „Tor Süd“: Methode oder Pfad enthält Leer- oder Steuerzeichen" + refused},
    };
    for (const auto& c : cases) {
        auto a = browse(proxy->port(), c.request);
        EXPECT_EQ(a.status_line(), "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(a.body(), c.text);
    }
    EXPECT_TRUE(cam.requests().empty());
}

TEST_F(WebProxyTest, BrowsersThatSayNothingAndCamerasThatRefuse) {
    // Silent, or gone inside the body: closed without an answer.
    auto silent = browse(proxy->port(), "", 2s);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.bytes, "");
    auto cut = browse(proxy->port(), request("POST", "/upload", cookie + "Content-Length: 10\r\n", "abc"), 1s);
    EXPECT_EQ(cut.bytes, "") << "the browser still holds its side, the proxy waits for the body";

    // A camera that refuses the stored credentials: its own 401 reaches the
    // browser, and what the browser then sends is not passed on.
    auto wrong = camera::WebProxy::start(make_client(test_camera(CameraVendor::Axis, cam.port(), "root", "falsch")));
    ASSERT_TRUE(wrong);
    const std::string c2 = "Cookie: vantiro_session=" + (*wrong)->token() + "\r\n";
    auto refused =
        browse((*wrong)->port(), request("GET", "/index.html", c2 + "Authorization: Basic cm9vdDpnZWhlaW0=\r\n"));
    EXPECT_EQ(refused.status_line(), "HTTP/1.0 401 Unauthorized");
    for (const auto& r : cam.requests_to("/index.html"))
        EXPECT_FALSE(r.header("Authorization").starts_with("Basic")) << r.header("Authorization");

    // An unreachable camera is the client's text behind a 502.
    auto gone = camera::WebProxy::start(make_client(test_camera(CameraVendor::Axis, 9, "root", "geheim")));
    ASSERT_TRUE(gone);
    auto bad = browse((*gone)->port(), request("GET", "/", "Cookie: vantiro_session=" + (*gone)->token() + "\r\n"));
    EXPECT_EQ(bad.status_line(), "HTTP/1.1 502 Bad Gateway");
    EXPECT_TRUE(bad.body().starts_with("Kamera „Tor Süd“ (127.0.0.1:9) nicht erreichbar")) << bad.body();
}

// Two cameras of one camera proxy, each with a web proxy of its own.
TEST(CameraProxyWebProxies, EachCameraHasItsOwnSessionAndTheirLivesFollowTheCameraList) {
    FakeCamera one{CameraVendor::Axis, "root", "eins"}, two{CameraVendor::Axis, "root", "zwei"};
    camera::ProxyOptions options;
    options.camera = fast_limits();
    auto started = camera::LocalCameraProxy::start(loopback_route(), options);
    ASSERT_TRUE(started);
    auto& proxy = **started;
    auto a = test_camera(CameraVendor::Axis, one.port(), "root", "eins");
    auto b = test_camera(CameraVendor::Axis, two.port(), "root", "zwei");
    b.id = "c2";
    proxy.set_cameras({a, b});

    auto url_of = [&](const std::string& id) {
        auto url = proxy.web_proxy_url(id, proxy.find_camera(id).value());
        EXPECT_TRUE(url) << url.error().text();
        return url ? *url : std::string();
    };
    const std::string url_a = url_of("c1"), url_b = url_of("c2");
    EXPECT_NE(url_a, url_b);
    EXPECT_EQ(url_of("c1"), url_a) << "a running proxy is reused";
    auto port = [](const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(17))); };
    auto token = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };

    // Log in on both; each session cookie opens its own camera only.
    struct Side {
        std::uint16_t port;
        std::string token, password, sid;
        FakeCamera* cam;
    };
    Side sides[] = {{port(url_a), token(url_a), "eins", "", &one}, {port(url_b), token(url_b), "zwei", "", &two}};
    for (auto& s : sides) {
        const std::string body = "user=root&pass=" + s.password;
        auto login = browse(s.port, request("POST", "/login.cgi",
                                            "Cookie: vantiro_session=" + s.token +
                                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                                            body));
        ASSERT_EQ(login.status_line(), "HTTP/1.0 302 Found") << login.bytes;
        ASSERT_EQ(s.cam->axis_web_sessions().size(), 1U);
        s.sid = s.cam->axis_web_sessions()[0];
    }
    for (int i = 0; i < 2; ++i) {
        const Side& s = sides[i];
        const Side& other = sides[1 - i];
        auto page = browse(s.port, request("GET", "/index.html",
                                           "Cookie: vantiro_session=" + s.token + "; axis_sid=" + s.sid + "\r\n"));
        EXPECT_NE(page.body().find("Angemeldet: " + s.sid), std::string::npos) << page.bytes;
        auto crossed = browse(s.port, request("GET", "/index.html", "Cookie: vantiro_session=" + other.token + "\r\n"));
        EXPECT_EQ(crossed.status_line(), "HTTP/1.1 403 Forbidden");
    }

    // A camera that leaves the list takes its web proxy with it; the next one is new.
    proxy.set_cameras({a});
    EXPECT_FALSE(proxy.web_proxy_port("c2"));
    EXPECT_FALSE(browse(sides[1].port, request("GET", "/", "Cookie: vantiro_session=" + sides[1].token + "\r\n"), 1s)
                     .status_line()
                     .starts_with("HTTP/"));
    EXPECT_EQ(proxy.web_proxy_port("c1"), sides[0].port);
    proxy.set_cameras({a, b});
    const std::string again = url_of("c2");
    EXPECT_NE(port(again), sides[1].port);
    EXPECT_NE(token(again), sides[1].token);
}

}  // namespace
}  // namespace vtr::testing
