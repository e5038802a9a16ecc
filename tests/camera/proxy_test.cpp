// The camera proxy and its picture server, with a plain socket as the viewer
// and the fake camera behind the loopback route.
#include <gtest/gtest.h>

#include <thread>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/picture_viewer.hpp"
#include "camera/proxy.hpp"
#include "rfb_diag/log_capture.hpp"

namespace vtr::testing {
namespace {

using namespace std::chrono_literals;
using plants::CameraVendor;

camera::StreamLimits fast_stream() {
    camera::StreamLimits l;
    l.request_head = 200ms;
    l.grid_interval = 60ms;
    l.live_interval = 30ms;
    l.failure_pause = 60ms;
    return l;
}

const std::string kSeriesHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=vantiroframe\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n";
const std::string kSeriesEnd = "--vantiroframe--\r\n";

class ProxyTest : public ::testing::Test {
protected:
    void start(std::vector<plants::Camera> cameras) {
        camera::ProxyOptions o;
        o.camera = fast_limits();
        o.stream = fast_stream();
        o.logout_executor = rt.io().get_executor();
        auto p = camera::LocalCameraProxy::start(loopback_route(), o);
        ASSERT_TRUE(p) << p.error().text();
        proxy = std::move(p).value();
        proxy->set_cameras(cameras);
        token = proxy->base_url().substr(proxy->base_url().rfind('/') + 1);
    }
    // Opens a picture the way the page's image element does: on the base
    // URL's port, following its redirect.
    std::unique_ptr<Viewer> open(const std::string& mode, const std::string& id, const std::string& query = "?t=1") {
        Viewer first(proxy->port());
        const std::string target = "/" + token + "/" + mode + "/" + id + query;
        first.get(target);
        EXPECT_TRUE(first.read_to_end());
        const std::string location = "Location: http://127.0.0.1:" + std::to_string(*proxy->camera_port(id)) + target;
        EXPECT_EQ(first.got.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << first.got;
        EXPECT_NE(first.got.find(location + "\r\n"), std::string::npos) << first.got;
        auto v = std::make_unique<Viewer>(*proxy->camera_port(id));
        v->get(target);
        return v;
    }

    Runtime rt;
    LogCapture log;
    std::shared_ptr<camera::LocalCameraProxy> proxy;
    std::string token;
};

TEST_F(ProxyTest, RequestsAreCheckedBeforeAnyPicture) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    EXPECT_EQ(proxy->base_url(), "http://127.0.0.1:" + std::to_string(proxy->port()) + "/" + token);
    EXPECT_EQ(token.size(), 64u);
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string t = token;
    const Case cases[] = {
        {"GET /" + t + "/grid/c1?cache=5 HTTP/1.1", "HTTP/1.1 307 Temporary Redirect"},
        {"GET ///" + t + "/live/c1 HTTP/1.1", "HTTP/1.1 307 Temporary Redirect"},
        {"GET /" + t + "/grid/c1/ HTTP/1.1", "HTTP/1.1 403 Forbidden"},
        {"get /" + t + "/grid/c1 HTTP/1.1", "HTTP/1.1 403 Forbidden"},
        {"HEAD /" + t + "/grid/c1 HTTP/1.1", "HTTP/1.1 403 Forbidden"},
        {"GET /" + t + "/web/c1 HTTP/1.1", "HTTP/1.1 403 Forbidden"},
        {"GET /" + std::string(64, 'a') + "/grid/c1 HTTP/1.1", "HTTP/1.1 403 Forbidden"},
        {"GET /" + t + "/grid/c2 HTTP/1.1", "HTTP/1.1 404 Not Found"},
        // The id is percent-decoded once, strictly.
        {"GET /" + t + "/grid/c%31 HTTP/1.1", "HTTP/1.1 307 Temporary Redirect"},
        {"GET /" + t + "/grid/c%2531 HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"GET /" + t + "/grid/c%3 HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"GET /" + t + "/grid/c%g1 HTTP/1.1", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        Viewer v(proxy->port());
        v.send(c.request + "\r\n\r\n");
        EXPECT_TRUE(v.read_to_end()) << c.request;
        EXPECT_EQ(v.got.substr(0, v.got.find("\r\n")), c.status) << c.request;
        if (c.status.ends_with("403 Forbidden")) {
            EXPECT_TRUE(v.got.ends_with("\r\n\r\nforbidden"));
        }
        if (c.status.ends_with("404 Not Found")) {
            EXPECT_TRUE(v.got.ends_with("\r\n\r\nKamera nicht gefunden"));
        }
    }
    // The redirect keeps the query and names the picture in one form.
    for (const std::string& target : {"///" + t + "/live/c1?x=1", t + "/live/c1?x=1"}) {
        Viewer v(proxy->port());
        v.get(target);
        EXPECT_TRUE(v.read_to_end());
        EXPECT_NE(v.got.find("\r\nLocation: http://127.0.0.1:" + std::to_string(*proxy->camera_port("c1")) + "/" + t +
                             "/live/c1?x=1\r\n"),
                  std::string::npos)
            << target;
    }

    // A viewer that sends no request is closed without an answer.
    Viewer silent(proxy->port());
    EXPECT_TRUE(silent.read_to_end(2s));
    EXPECT_EQ(silent.got, "");
}

TEST_F(ProxyTest, AnIdThatChangesUnderPercentEncodingShowsItsPicture) {
    FakeCamera cam(CameraVendor::Axis);
    auto c = test_camera(CameraVendor::Axis, cam.port());
    c.id = "tor 1/x_y";
    start({c});
    const std::string target = "/" + token + "/grid/tor%201%2Fx_y?t=1";
    Viewer first(proxy->port());
    first.get(target);
    EXPECT_TRUE(first.read_to_end());
    // The redirect names the picture as the page did.
    EXPECT_NE(
        first.got.find("\r\nLocation: http://127.0.0.1:" + std::to_string(*proxy->camera_port(c.id)) + target + "\r\n"),
        std::string::npos)
        << first.got;
    Viewer v(*proxy->camera_port(c.id));
    v.get(target);
    EXPECT_TRUE(v.read_until(kSeriesHead)) << v.got;
}

TEST_F(ProxyTest, AGridSendsSnapshotsUntilANewPictureOfTheCameraEndsIt) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    auto grid = open("grid", "c1");
    ASSERT_TRUE(grid->read_until("--vantiroframe\r\n", 3s, kSeriesHead.size() + 10));
    EXPECT_EQ(
        grid->got.rfind(kSeriesHead + "--vantiroframe\r\nContent-Type: image/jpeg\r\nContent-Length: 1500\r\n\r\n", 0),
        0u);
    EXPECT_TRUE(eventually([&] {
        grid->read_until("never", 20ms);
        return grid->count("--vantiroframe\r\n") >= 4;
    }));
    EXPECT_EQ(proxy->streams(), 1u);

    // The single view of the same camera ends the tile's picture.
    auto single = open("live", "c1");
    ASSERT_TRUE(grid->read_to_end());
    EXPECT_TRUE(grid->got.ends_with("\r\n" + kSeriesEnd)) << grid->got.substr(grid->got.size() - 40);
    // The Axis stream of three pictures is relayed, then ended with its own closing boundary.
    ASSERT_TRUE(single->read_to_end());
    EXPECT_EQ(single->got.rfind("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"
                                "Cache-Control: no-store\r\nConnection: close\r\n\r\n--myboundary\r\n",
                                0),
              0u);
    EXPECT_EQ(single->count("--myboundary\r\n"), 3u);
    EXPECT_TRUE(single->got.ends_with("\r\n--myboundary--\r\n"));
}

// What one GET on `port` is answered, up to the proxy's close.
std::string answer_to(std::uint16_t port, const std::string& target) {
    Viewer v(port);
    v.get(target);
    EXPECT_TRUE(v.read_to_end()) << target;
    return v.got;
}

TEST_F(ProxyTest, ThePageEndsExactlyThePictureItDropped) {
    FakeCamera cam(CameraVendor::Axis);
    auto c2 = test_camera(CameraVendor::Axis, cam.port());
    c2.id = "c2";
    start({test_camera(CameraVendor::Axis, cam.port()), c2});
    const std::string no_content = "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    auto tile1 = open("grid", "c1", "?t=5");
    auto tile2 = open("grid", "c2", "?t=5");
    ASSERT_TRUE(tile1->read_until("--vantiroframe\r\n"));
    ASSERT_TRUE(tile2->read_until("--vantiroframe\r\n"));

    // Another picture's name ends nothing; the dropped one ends with its closing boundary.
    EXPECT_EQ(answer_to(proxy->port(), "/" + token + "/end/live/c1?t=5"), no_content);
    EXPECT_EQ(answer_to(proxy->port(), "/" + token + "/end/grid/c1?t=4"), no_content);
    EXPECT_FALSE(tile1->read_to_end(200ms));
    EXPECT_EQ(answer_to(*proxy->camera_port("c2"), "/" + token + "/end/grid/c1?t=5"), no_content);
    ASSERT_TRUE(tile1->read_to_end());
    EXPECT_TRUE(tile1->got.ends_with("\r\n" + kSeriesEnd));
    const std::size_t before = tile2->count("--vantiroframe\r\n");
    EXPECT_TRUE(eventually([&] {
        tile2->read_until("never", 20ms);
        return tile2->count("--vantiroframe\r\n") > before + 1;
    }));
    EXPECT_FALSE(tile2->ended);

    // An end that overtook its picture ends the picture when it comes; a camera
    // that has left the list still takes ends.
    EXPECT_EQ(answer_to(proxy->port(), "/" + token + "/end/live/c1?t=7"), no_content);
    EXPECT_EQ(answer_to(*proxy->camera_port("c1"), "/" + token + "/live/c1?t=7"), no_content);
    auto single = open("live", "c1", "?t=8");
    ASSERT_TRUE(single->read_until("--myboundary\r\n"));
    proxy->set_cameras({test_camera(CameraVendor::Axis, cam.port())});
    EXPECT_EQ(answer_to(proxy->port(), "/" + token + "/end/grid/c2?t=5"), no_content);
    ASSERT_TRUE(tile2->read_to_end());
    EXPECT_TRUE(tile2->got.ends_with(kSeriesEnd));

    EXPECT_EQ(answer_to(proxy->port(), "/" + std::string(64, 'a') + "/end/grid/c1?t=5").rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(ProxyTest, ARelayEndsWhenTheViewerGoesWhileTheCameraIsSilent) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    FakeReply stream;
    stream.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=b"}};
    stream.body = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n" + fake_jpeg(4) + "\r\n";
    stream.content_length = false;
    stream.fault = FakeReply::Fault::StallAfterBody;
    cam.script("video.cgi", stream);
    auto live = open("live", "c1");
    ASSERT_TRUE(live->read_until(fake_jpeg(4)));
    EXPECT_EQ(cam.open_connections(), 1);
    live->close();
    EXPECT_TRUE(eventually([&] { return proxy->streams() == 0 && cam.open_connections() == 0; }));
}

TEST_F(ProxyTest, AChunkedStreamKeepsItsCodingUpToTheClosingBoundary) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    const std::string part =
        "--ffmpeg\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\n" + fake_jpeg(8) + "\r\n";
    struct Case {
        std::string sent;  // the chunked bytes the camera sends before it falls silent
        std::string body;  // what the viewer's body begins with
    };
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    const Case cases[] = {
        {std::string(size) + "\r\n" + part + "\r\n", part},
        // Silent in the middle of a chunk: the chunk is filled up before the end.
        {"40\r\n" + part.substr(0, 20), part.substr(0, 20)},
        {std::string(size) + ";x=y\r", ""},
    };
    for (const auto& c : cases) {
        FakeReply stream;
        stream.start_line = "HTTP/1.1 200 OK";
        stream.headers = {{"Content-Type", "multipart/x-mixed-replace;boundary=ffmpeg"},
                          {"Transfer-Encoding", "chunked"}};
        stream.body = c.sent;
        stream.content_length = false;
        stream.fault = FakeReply::Fault::StallAfterBody;
        cam.script("video.cgi", stream);
        auto live = open("live", "c1");
        ASSERT_TRUE(live->read_until("\r\n\r\n"));
        const std::string head = live->got.substr(0, live->got.find("\r\n\r\n") + 4);
        EXPECT_EQ(head,
                  "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n"
                  "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(live->read_until(c.sent, 3s, head.size()));
        auto next = open("grid", "c1");
        ASSERT_TRUE(live->read_to_end());
        auto body = dechunk(std::string_view(live->got).substr(head.size()));
        ASSERT_TRUE(body) << live->got;
        EXPECT_EQ(body->rfind(c.body, 0), 0u);
        EXPECT_TRUE(body->ends_with("\r\n--ffmpeg--\r\n"));
    }
}

TEST_F(ProxyTest, LiveFallsBackToSnapshotsAndReportsWhy) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    struct Case {
        FakeReply reply;
        std::string log;
    };
    FakeReply nul;
    nul.headers = {{"Content-Type", std::string("multipart/x-mixed-replace; boundary=a\0b", 39)}};
    nul.body = "--a\r\n";
    FakeReply picture = FakeReply::jpeg(100);
    const Case cases[] = {
        {nul, "Kamera Tor Süd: kein MJPEG unter /axis-cgi/mjpg/video.cgi (HTTP 200), nutze Einzelbilder"},
        {picture, "Kamera Tor Süd: kein MJPEG unter /axis-cgi/mjpg/video.cgi (HTTP 200), nutze Einzelbilder"},
        {FakeReply::status(404),
         "Kamera Tor Süd: kein MJPEG unter /axis-cgi/mjpg/video.cgi (HTTP 404), nutze Einzelbilder"},
        {FakeReply::failing(FakeReply::Fault::CloseAtOnce),
         "Kamera Tor Süd: MJPEG nicht verfügbar (Kamera „Tor Süd“ hat die Verbindung ohne Antwort geschlossen), "
         "nutze Einzelbilder"},
    };
    for (const auto& c : cases) {
        cam.script("video.cgi", c.reply);
        auto live = open("live", "c1");
        ASSERT_TRUE(live->read_until("Content-Length: 1500\r\n\r\n"));
        EXPECT_EQ(live->got.rfind(kSeriesHead, 0), 0u);
        EXPECT_TRUE(log.contains(log::kCamera, "info", c.log)) << c.log;
    }
    // A first failure is a 502 (once no earlier picture can take the scripted answer).
    ASSERT_TRUE(eventually([&] { return proxy->streams() == 0; }));
    cam.script("image.cgi", FakeReply::status(500));
    auto grid = open("grid", "c1");
    ASSERT_TRUE(grid->read_to_end());
    EXPECT_EQ(grid->got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
    EXPECT_TRUE(grid->got.ends_with("\r\n\r\nKamera „Tor Süd“ meldet HTTP 500"));
}

TEST_F(ProxyTest, EndingTheProxyEndsItsPicturesAndCloses) {
    FakeCamera cam(CameraVendor::Axis);
    start({test_camera(CameraVendor::Axis, cam.port())});
    auto grid = open("grid", "c1");
    FakeReply stream;
    stream.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=b"}};
    stream.body = "--b\r\n";
    stream.content_length = false;
    stream.fault = FakeReply::Fault::StallAfterBody;
    cam.script("video.cgi", stream);
    auto c2 = test_camera(CameraVendor::Axis, cam.port());
    c2.id = "c2";
    proxy->set_cameras({test_camera(CameraVendor::Axis, cam.port()), c2});
    auto live = open("live", "c2");
    ASSERT_TRUE(grid->read_until("--vantiroframe\r\n"));
    ASSERT_TRUE(live->read_until("--b\r\n"));

    const std::uint16_t port = proxy->port(), camera_port = *proxy->camera_port("c1");
    proxy.reset();
    ASSERT_TRUE(grid->read_to_end());
    EXPECT_TRUE(grid->got.ends_with(kSeriesEnd));
    ASSERT_TRUE(live->read_to_end());
    EXPECT_TRUE(live->got.ends_with("\r\n--b--\r\n"));
    EXPECT_TRUE(eventually([&] { return cam.open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return !Viewer(port).connected && !Viewer(camera_port).connected; }));
}

// A live picture whose viewer stopped reading while the camera kept sending.
TEST_F(ProxyTest, AViewerThatStopsReadingIsGivenUpSoonAfterTheEnd) {
    FakeCamera cam(CameraVendor::Axis);
    cam.serve_pictures({fake_jpeg(1 << 20)}, 5ms);
    camera::ProxyOptions o;
    o.camera = fast_limits();
    o.stream = fast_stream();
    o.stream.drain_after_end = 300ms;
    o.logout_executor = rt.io().get_executor();
    proxy = camera::LocalCameraProxy::start(loopback_route(), o).value();
    proxy->set_cameras({test_camera(CameraVendor::Axis, cam.port())});
    token = proxy->base_url().substr(proxy->base_url().rfind('/') + 1);
    auto live = open("live", "c1");
    ASSERT_TRUE(live->read_until("\r\n\r\n"));
    // The viewer reads no more; the queues between it and the camera fill.
    ASSERT_TRUE(eventually([&] { return cam.open_connections() == 1; }));
    std::this_thread::sleep_for(500ms);
    proxy.reset();
    EXPECT_TRUE(eventually([&] { return cam.open_connections() == 0; }, 3s))
        << "the camera connection outlived the proxy's end";
    EXPECT_TRUE(live->read_to_end(10s));
}

TEST_F(ProxyTest, SetCamerasRebuildsTheClientsByCameraId) {
    FakeCamera cam(CameraVendor::Axis);
    auto a = test_camera(CameraVendor::Axis, cam.port());
    a.host = " 127.0.0.1\t";
    auto named = test_camera(CameraVendor::Axis, cam.port());
    named.id = "n";
    named.name = "Hof";
    named.host = "kamera.local";
    auto first = test_camera(CameraVendor::Axis, cam.port());
    first.id = "dup";
    first.name = "Erste";
    auto second = first;
    second.name = "Zweite";
    start({a, named, first, second});

    EXPECT_TRUE(proxy->find_camera("c1"));
    EXPECT_EQ(proxy->find_camera("n").error().text(), "Kamera nicht gefunden");
    EXPECT_EQ(proxy->find_camera("C1").error().text(), "Kamera nicht gefunden");
    EXPECT_EQ(proxy->find_camera("dup").value()->camera.name, "Zweite");
    EXPECT_TRUE(log.contains(log::kCamera, "warning", "Kamera „Hof“: 'kamera.local' ist keine gültige IP-Adresse"));
    EXPECT_FALSE(proxy->camera_port("n"));

    // A client that a picture holds outlives the map; a camera that left answers 404.
    auto held = proxy->find_camera("c1").value();
    const auto kept_port = proxy->camera_port("dup");
    proxy->set_cameras({second});
    EXPECT_EQ(proxy->find_camera("c1").error().text(), "Kamera nicht gefunden");
    EXPECT_NE(proxy->find_camera("dup").value(), nullptr);
    EXPECT_EQ(proxy->camera_port("dup"), kept_port);
    EXPECT_FALSE(proxy->camera_port("c1"));
    EXPECT_EQ(held->camera.id, "c1");
    Viewer v(proxy->port());
    v.get("/" + token + "/grid/c1");
    EXPECT_TRUE(v.read_to_end());
    EXPECT_EQ(v.got.rfind("HTTP/1.1 404 Not Found", 0), 0u);
}

TEST(MjpegPart, HeadJpegAndLineEnd) {
    EXPECT_EQ(camera::mjpeg_part("abc"),
              "--vantiroframe\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n");
}

}  // namespace
}  // namespace vtr::testing
