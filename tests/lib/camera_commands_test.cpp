// The camera commands through the command layer: camera_open and the
// connection record, the lookups' texts, and the PTZ action reader.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "camera/browser.hpp"
#include "camera/fake_camera.hpp"
#include "lib/commands.hpp"
#include "lib/fake_call.hpp"
#include "lib/state_bed.hpp"
#include "link/loopback_route.hpp"
#include "rfb_diag/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "testbed/loopback.hpp"
#include "testbed/other_user.hpp"

namespace vtr::lib {
namespace {

namespace fs = std::filesystem;
using plants::CameraVendor;
using testing::call;
using testing::kWgConfig;

plants::Camera camera(std::string id, CameraVendor vendor, std::uint16_t port) {
    plants::Camera c;
    c.id = std::move(id);
    c.name = "Tor";
    c.vendor = vendor;
    c.host = "127.0.0.1";
    c.port = port;
    return c;
}

plants::Plant plant(std::string id, std::vector<plants::Camera> cameras) {
    plants::Plant p;
    p.id = std::move(id);
    p.name = "Werk " + p.id;
    p.wg_config = kWgConfig;
    p.vnc_host = "10.8.0.10";
    p.vnc_port = 5900;
    p.cameras = std::move(cameras);
    return p;
}

bool accepts(std::uint16_t port) {
    const int fd = testbed::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A listener that was stopped refuses at once; its accept loop ends on the relay thread.
bool eventually_refuses(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        if (!accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class CameraCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.emplace(std::vector<plants::Plant>{}, false, app);
        state = bed->state;
        store_plants({plant("p1", {camera("c1", CameraVendor::Axis, cam.port()),
                                   camera("m1", CameraVendor::Mobotix, cam.port())}),
                      plant("p2", {})});
    }
    // The record (and with it the proxy) ends before the camera it talks to.
    void TearDown() override { bed.reset(); }

    void store_plants(const std::vector<plants::Plant>& list) {
        ASSERT_TRUE(plants::save_plants(state->plant_store, list));
    }
    template <typename F>
    void with_record(F f) {
        bed->with_record(f);
    }
    // A live record of the plant whose route reaches loopback.
    void connect_record(const std::string& plant_id) { bed->seed_route(plant_id); }
    std::shared_ptr<camera::LocalCameraProxy> proxy() {
        std::shared_ptr<camera::LocalCameraProxy> p;
        with_record([&](auto& slot) {
            if (slot) p = slot->cameras;
        });
        return p;
    }

    testing::FakeCamera cam{CameraVendor::Axis};
    std::optional<testing::StateBed> bed;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<AppState> state;
};

TEST_F(CameraCommandsTest, CameraOpenStartsTheProxyOnceForTheRecord) {
    EXPECT_EQ(call(state, "camera_open", R"({"plantId":"p9"})").body, "Kraftwerk nicht gefunden");
    EXPECT_EQ(call(state, "camera_open", R"({"plantId":"p2"})").body,
              "Für dieses Kraftwerk sind keine Kameras hinterlegt.");
    EXPECT_EQ(call(state, "camera_open", "{}").body, "command camera_open missing required key plantId");

    connect_record("p1");
    auto first = call(state, "camera_open", R"({"plantId":"p1"})");
    ASSERT_TRUE(first.ok) << first.body;
    auto p = proxy();
    ASSERT_TRUE(p);
    EXPECT_EQ(first.body, R"({"baseUrl":")" + p->base_url() + R"("})");
    EXPECT_TRUE(accepts(p->port()));

    // A second open refreshes the cameras of the same proxy.
    auto list = plants::load_plants(state->plant_store).value();
    list[0].cameras.push_back(camera("c3", CameraVendor::Axis, cam.port()));
    store_plants(list);
    EXPECT_EQ(call(state, "camera_open", R"({"plantId":"p1"})").body, first.body);
    EXPECT_EQ(proxy(), p);
    EXPECT_TRUE(p->find_camera("c3"));

    // Disconnect drops the record and with it the proxy.
    const std::uint16_t port = p->port();
    p.reset();
    EXPECT_EQ(call(state, "disconnect").body, "null");
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(app->camera_closes.load(), 1);
}

TEST_F(CameraCommandsTest, LookupsAnswerWhyACameraCannotBeReached) {
    const std::string c1 = R"({"plantId":"p1","cameraId":"c1"})";
    const std::string home = R"(,"action":{"kind":"home"}})";
    const std::string commands[] = {"camera_check", "camera_web", "camera_ptz", "camera_ptz_presets"};
    auto args = [&](const std::string& command, const std::string& ids) {
        return command == "camera_ptz" ? ids.substr(0, ids.size() - 1) + home : ids;
    };
    for (const auto& command : commands) {
        EXPECT_EQ(call(state, command, args(command, c1)).body, "Keine Verbindung zu diesem Kraftwerk") << command;
        // The connection is asked first, before the plant and the camera.
        EXPECT_EQ(call(state, command, args(command, R"({"plantId":"p9","cameraId":"c7"})")).body,
                  "Keine Verbindung zu diesem Kraftwerk")
            << command;
    }
    connect_record("p1");
    for (const auto& command : commands) {
        EXPECT_EQ(call(state, command, args(command, R"({"plantId":"p2","cameraId":"c1"})")).body,
                  "Keine Verbindung zu diesem Kraftwerk");
        EXPECT_EQ(call(state, command, args(command, c1)).body, "Kameras nicht geöffnet") << command;
    }
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    for (const auto& command : commands) {
        EXPECT_EQ(call(state, command, args(command, R"({"plantId":"p1","cameraId":"C1"})")).body,
                  "Kamera nicht gefunden")
            << command;
    }

    EXPECT_EQ(call(state, "camera_check", c1).body, "null");
    EXPECT_EQ(call(state, "camera_check", R"({"plantId":"p1","cameraId":"m1"})").body,
              "Kamera „Tor“: Bildpfad nicht gefunden (HTTP 404). Hersteller oder Pfad prüfen.");
    EXPECT_EQ(call(state, "camera_ptz", R"({"plantId":"p1","cameraId":"c1","action":{"kind":"preset","no":7}})").body,
              "null");
    EXPECT_EQ(cam.requests().back().target, "/axis-cgi/com/ptz.cgi?gotoserverpresetno=7&camera=1");
    EXPECT_EQ(call(state, "camera_ptz", R"({"plantId":"p1","cameraId":"c1","action":["move",-10,0]})").body, "null");
    EXPECT_EQ(cam.requests().back().target, "/axis-cgi/com/ptz.cgi?rpan=-10.0&rtilt=0.0&camera=1");
    EXPECT_EQ(call(state, "camera_ptz", R"({"plantId":"p1","cameraId":"m1","action":{"kind":"home"}})").body,
              "PTZ-Steuerung gibt es derzeit nur für Axis- und Reolink-Kameras.");
    EXPECT_EQ(call(state, "camera_ptz_presets", c1).body, R"([{"no":1,"name":"Home"},{"no":2,"name":"Einfahrt"}])");
}

TEST_F(CameraCommandsTest, ASavedPlantHandsItsCamerasToTheOpenProxy) {
    auto list = plants::load_plants(state->plant_store).value();
    list[0].cameras[0].password = "geheim";
    store_plants(list);
    connect_record("p1");
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);

    // The editor sends the kept password as a flag only; the proxy gets the stored one.
    plants::Plant edited = list[0];
    edited.cameras = {list[0].cameras[0], camera("c9", CameraVendor::Axis, cam.port())};
    edited.cameras[0].password.reset();
    edited.cameras[0].has_password = true;
    auto saved = call(state, "save_plant", R"({"plant":)" + plants::plant_json(edited).dump() + "}");
    ASSERT_TRUE(saved.ok) << saved.body;
    auto p = proxy();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->find_camera("c9"));
    EXPECT_FALSE(p->find_camera("m1"));
    EXPECT_EQ(p->find_camera("c1").value()->camera.password, "geheim");
}

TEST_F(CameraCommandsTest, CameraWebOpensTheCamerasWindowOnItsOwnProxy) {
    const std::string c1 = R"({"plantId":"p1","cameraId":"c1"})";
    EXPECT_EQ(call(state, "camera_web", c1).body, "Keine Verbindung zu diesem Kraftwerk");
    connect_record("p2");
    EXPECT_EQ(call(state, "camera_web", c1).body, "Keine Verbindung zu diesem Kraftwerk");
    connect_record("p1");
    EXPECT_EQ(call(state, "camera_web", c1).body, "Kameras nicht geöffnet");
    EXPECT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c7"})").body, "Kameras nicht geöffnet");
    EXPECT_EQ(call(state, "camera_web", R"({"plantId":"p1"})").body,
              "command camera_web missing required key cameraId");
    EXPECT_TRUE(app->windows.empty());

    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    EXPECT_EQ(call(state, "camera_web", c1).body, "null");
    ASSERT_EQ(app->windows.size(), 1U);
    const CameraWindow w = app->windows[0];
    EXPECT_EQ(w.label, "cam-c1");
    EXPECT_EQ(w.title, "Tor – Werk p1 · Vantiro");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    auto port = proxy()->web_proxy_port("c1");
    ASSERT_TRUE(port);
    EXPECT_EQ(w.origin, "http://127.0.0.1:" + std::to_string(*port));
    ASSERT_EQ(w.url.size(), w.origin.size() + std::string("/__vantiro/").size() + 64) << w.url;
    EXPECT_TRUE(w.url.starts_with(w.origin + "/__vantiro/"));
    EXPECT_TRUE(accepts(*port));

    // The same camera again: the same proxy, the shell focuses its window.
    EXPECT_EQ(call(state, "camera_web", c1).body, "null");
    ASSERT_EQ(app->windows.size(), 2U);
    EXPECT_EQ(app->windows[1].url, w.url);
    EXPECT_EQ(app->windows[1].label, w.label);

    app->window_failure = "kein Bildschirm";
    EXPECT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"m1"})").body,
              "Fenster konnte nicht geöffnet werden: kein Bildschirm");

    // Disconnect ends the proxies and closes the windows.
    EXPECT_EQ(call(state, "disconnect").body, "null");
    EXPECT_EQ(app->camera_closes.load(), 1);
    EXPECT_FALSE(app->is_open("cam-c1"));
    EXPECT_TRUE(eventually_refuses(*port));
}

// A download that the camera keeps going holds nothing of the session once
// it ends: the page's connection is reset and the route (the tunnel's
// handle) is let go, so that no tunnel outlives "Trennen".
TEST_F(CameraCommandsTest, DisconnectEndsADownloadUnderWayAndWithItTheTunnel) {
    std::weak_ptr<tunnel::TunnelRoute> route;
    {
        auto held = testing::loopback_route();
        route = held;
        bed->seed_route("p1", std::move(held));
    }
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    ASSERT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c1"})").body, "null");
    const CameraWindow w = app->windows.at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(w.origin.substr(w.origin.rfind(':') + 1)));
    const std::string cookie = "Cookie: vantiro_session=" + w.url.substr(w.url.rfind('/') + 1) + "\r\n";

    testing::FakeReply stalled;
    stalled.headers = {{"Content-Length", "50000000"}};
    stalled.body = std::string(2000000, 'x');
    stalled.content_length = false;
    stalled.fault = testing::FakeReply::Fault::StallAfterBody;
    cam.script("/gross.bin", stalled);
    auto download = std::async(std::launch::async, [&] {
        return testing::browse(port, testing::request("GET", "/gross.bin", cookie), std::chrono::seconds(20));
    });
    for (int i = 0; i < 200 && cam.open_connections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cam.open_connections(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_EQ(call(state, "disconnect").body, "null");
    ASSERT_EQ(download.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the download outlived Trennen";
    const auto a = download.get();
    EXPECT_TRUE(a.reset);
    EXPECT_LT(a.body().size(), 50000000U);
    for (int i = 0; i < 200 && !route.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(route.expired()) << "the tunnel's handle is still held";
}

// The camera window's web process and every helper program inherit what
// lacks close-on-exec: the listeners and the accepted connections must all
// have it.
TEST_F(CameraCommandsTest, NoSocketOfTheCameraProxiesReachesAChildProcess) {
    const auto before = testbed::inheritable_sockets(cam.port());
    connect_record("p1");
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    ASSERT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c1"})").body, "null");
    auto p = proxy();
    ASSERT_TRUE(p);
    const int waiting = testbed::connect_loopback(p->port());
    ASSERT_GE(waiting, 0);
    // Accepted in order: once this is answered, the waiting one was taken too.
    EXPECT_EQ(testing::browse(p->port(), "GET / HTTP/1.1\r\n\r\n").status_line(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(testbed::inheritable_sockets(cam.port()), before);
    ::close(waiting);
}

// Another user holding 1000 idle connections to the camera port at Debian's
// default limit of 1024 open files: each is closed at once, a handful of
// lines report them, and the commands still find descriptors.
TEST_F(CameraCommandsTest, AnotherUsersFloodOfTheCameraPortsLeavesTheCommandsWorking) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testing::LogCapture capture;
    testbed::OpenFileLimit limit(1024);
    connect_record("p1");
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    ASSERT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c1"})").body, "null");
    auto p = proxy();
    ASSERT_TRUE(p);
    const auto web_port = p->web_proxy_port("c1");
    ASSERT_TRUE(web_port);

    testbed::ConnectionsOfAnotherUser flood(p->port(), 1000);
    ASSERT_EQ(flood.opened(), 1000u);
    testbed::ConnectionsOfAnotherUser web(*web_port, 20);
    ASSERT_EQ(web.opened(), 20u);
    // Accepted in order: an answer to ours comes after every one before it was seen.
    EXPECT_EQ(testing::browse(p->port(), "GET / HTTP/1.1\r\n\r\n").status_line(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(testing::browse(*web_port, "GET / HTTP/1.1\r\n\r\n").status_line(), "HTTP/1.1 403 Forbidden");

    auto list = plants::load_plants(state->plant_store).value();
    auto saved = call(state, "save_plant", R"({"plant":)" + plants::plant_json(list[1]).dump() + "}");
    EXPECT_TRUE(saved.ok) << saved.body;
    auto opened = call(state, "camera_open", R"({"plantId":"p1"})");
    EXPECT_TRUE(opened.ok) << opened.body;

    const auto lines = capture.lines(log::kCamera, "warning");
    std::size_t pictures = 0, pages = 0;
    for (const auto& l : lines) {
        if (l.find("anderen Benutzer (uid 65534)") == std::string::npos) continue;
        if (l.starts_with("Kamerabild-Verbindung von 127.0.0.1:")) ++pictures;
        if (l.starts_with("Kamera-Weboberfläche von 127.0.0.1:")) ++pages;
    }
    EXPECT_GE(pictures, 1u);
    EXPECT_LE(pictures, 3u);
    EXPECT_EQ(pages, 1u);
}

// Our own idle connections too are bounded per listener: one more than may
// wait closes the one that has waited longest.
TEST_F(CameraCommandsTest, IdleConnectionsToACameraPortAreBounded) {
    connect_record("p1");
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    auto p = proxy();
    ASSERT_TRUE(p);
    std::vector<int> idle;
    for (std::size_t i = 0; i <= runtime::kMaxWaiting; ++i) {
        idle.push_back(testbed::connect_loopback(p->port()));
        ASSERT_GE(idle.back(), 0);
    }
    auto closed = [](int fd, int ms) {
        pollfd w{fd, POLLIN, 0};
        char c;
        return ::poll(&w, 1, ms) == 1 && ::recv(fd, &c, 1, 0) == 0;
    };
    EXPECT_TRUE(closed(idle.front(), 5000));
    EXPECT_FALSE(closed(idle[1], 100));
    EXPECT_FALSE(closed(idle.back(), 100));
    for (int fd : idle) ::close(fd);
}

TEST(CameraWindowLabel, KeepsACleanIdAndMakesAReducedOneUnique) {
    struct Case {
        std::string id, label;
    };
    const Case cases[] = {
        {"c1", "cam-c1"},
        {"a1", "cam-a1"},
        {"Tor-2", "cam-Tor-2"},
        {"", "cam-"},
    };
    for (const auto& c : cases) EXPECT_EQ(camera_window_label(c.id), c.label) << c.id;

    // A reduced id keeps its letters, digits and hyphens in order, then a hash of the whole id.
    const std::string reduced[] = {"a_1", "a 1", "a/1", "_a1", "Tor Süd_2/a-b", "../x", "a_1 "};
    std::set<std::string> labels{"cam-a1"};
    for (const auto& id : reduced) {
        const std::string label = camera_window_label(id);
        EXPECT_TRUE(labels.insert(label).second) << id << " shares " << label;
        EXPECT_EQ(label, camera_window_label(id));
        ASSERT_EQ(label.size(), label.find('_') + 9) << label;
        for (char c : label.substr(label.find('_') + 1)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << label;
    }
    EXPECT_TRUE(camera_window_label("Tor Süd_2/a-b").starts_with("cam-TorSd2a-b_"));
    EXPECT_TRUE(camera_window_label("../x").starts_with("cam-x_"));
}

TEST(PtzActionReader, ObjectAndArrayFormsWithTheReadersMessages) {
    auto read = [](const std::string& text) -> std::string {
        auto r = json::read_value(json::parse(text).value(), &read_ptz_action);
        if (!r) return r.error().text();
        return std::visit(
            [](const auto& a) -> std::string {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, camera::ptz::Move>)
                    return "move " + std::to_string(a.pan) + " " + std::to_string(a.tilt);
                else if constexpr (std::is_same_v<T, camera::ptz::Zoom>)
                    return "zoom " + std::to_string(a.steps);
                else if constexpr (std::is_same_v<T, camera::ptz::Center>)
                    return "center " + std::to_string(a.x) + " " + std::to_string(a.h);
                else if constexpr (std::is_same_v<T, camera::ptz::Preset>)
                    return "preset " + std::to_string(a.no);
                else
                    return "home";
            },
            *r);
    };
    struct Case {
        std::string json;
        std::string result;
    };
    const Case cases[] = {
        {R"({"kind":"move","pan":10,"tilt":-2.5})", "move 10.000000 -2.500000"},
        {R"({"tilt":1,"pan":2,"kind":"move","extra":true})", "move 2.000000 1.000000"},
        {R"({"kind":"zoom","steps":-2147483648})", "zoom -2147483648"},
        {R"({"kind":"center","x":1,"y":2,"w":3,"h":4})", "center 1 4"},
        {R"({"kind":"preset","no":4294967295})", "preset 4294967295"},
        {R"({"kind":"home","no":3})", "home"},
        {R"(["zoom",5])", "zoom 5"},
        {R"({"kind":"move","pan":10})", "missing field `tilt`"},
        {R"({"kind":"move","pan":1,"pan":2,"tilt":0})", "duplicate field `pan`"},
        {R"({"kind":"zoom","steps":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"kind":"zoom","steps":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"preset","no":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"spin"})", "unknown variant `spin`, expected one of `preset`, `move`, `zoom`, `center`, `home`"},
        {R"({"pan":1})", "missing field `kind`"},
        {R"("move")", "invalid type: string \"move\", expected internally tagged enum PtzAction"},
        {R"({"kind":"center","x":1,"y":2,"w":3})", "missing field `h`"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.json), c.result) << c.json;
}

}  // namespace
}  // namespace vtr::lib
