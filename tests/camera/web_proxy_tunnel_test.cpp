// camera_web through the real in-process tunnel: two cameras that are one
// lighttpd (two ports, Digest on every page) in the plant namespace behind
// wireguard-go, a plain socket on this side as each window's browser; and a
// download under way that Trennen ends together with the tunnel.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "camera/browser.hpp"
#include "camera/fake_camera.hpp"
#include "lib/fake_call.hpp"
#include "plants/fake_sealer.hpp"
#include "runtime/runtime.hpp"
#include "testbed/bed_environment.hpp"
#include "testbed/loopback.hpp"

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs camera windows end to end against one lighttpd that listens on two Digest-protected ports
// inside the tunnel bed. The server start function is handed to the global test environment, and
// the test fetches its bed from there or skips. Its steps build on each other: save a plant, open
// its cameras, open one window per camera, browse with each window's token, then disconnect.
// Server files and plant store share one temp folder named after the process id, so parallel runs
// keep apart.
fs::path www_dir() { return fs::temp_directory_path() / ("vtr-camweb-" + std::to_string(::getpid())); }

// The folder must exist already, since the stream creates only the file. Binary mode keeps the
// text byte for byte, and the file is closed on return, before lighttpd reads it.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// lighttpd on 10.8.0.1:8080 and :8081, each port with a cookie of its own;
// "/alt" redirects to the camera's absolute URL, "/weiter" to a port that
// merely begins like the camera's.
Result<void> start_lighttpd(testbed::TunnelBed& bed) {
    if (!testbed::has_program("lighttpd")) return ErrorChain("lighttpd is not installed (scripts/packages.txt)");
    const fs::path dir = www_dir();
    fs::create_directories(dir / "www");
    write_file(dir / "www" / "index.html", "<html><body>Kamera-Startseite</body></html>");
    // An htdigest line is user, realm and the MD5 of "user:realm:password". The realm must equal
    // the one in auth.require below, and user and password those in lighttpd_camera(), or the
    // Digest answer fails.
    write_file(dir / "htdigest", "root:kamera:" + hex_digest(EVP_md5(), "root:kamera:geheim") + "\n");
    // The global settings bind port 8080, and the 8081 socket block opens the second listener.
    // auth.require stands outside both blocks, so it covers both ports, while cookies and
    // redirects belong to one port each.
    write_file(dir / "lighttpd.conf",
               "server.document-root = \"" + (dir / "www").string() +
                   "\"\n"
                   "server.bind = \"10.8.0.1\"\nserver.port = 8080\n"
                   "server.errorlog = \"" +
                   (dir / "error.log").string() +
                   "\"\n"
                   "server.modules = (\"mod_redirect\", \"mod_setenv\", \"mod_auth\", \"mod_authn_file\")\n"
                   "mimetype.assign = (\".html\" => \"text/html\")\n"
                   "auth.backend = \"htdigest\"\n"
                   "auth.backend.htdigest.userfile = \"" +
                   (dir / "htdigest").string() +
                   "\"\n"
                   "auth.require = (\"/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5\", \"realm\" => "
                   "\"kamera\", \"require\" => \"valid-user\"))\n"
                   "$SERVER[\"socket\"] == \"10.8.0.1:8080\" {\n"
                   "  setenv.add-response-header = (\"Set-Cookie\" => \"lsid=acht; Path=/\")\n"
                   "  url.redirect = (\"^/alt$\" => \"http://10.8.0.1:8080/index.html\", "
                   "\"^/weiter$\" => \"http://10.8.0.1:80801/x\")\n"
                   "}\n"
                   "$SERVER[\"socket\"] == \"10.8.0.1:8081\" {\n"
                   "  setenv.add-response-header = (\"Set-Cookie\" => \"lsid=einundachtzig; Path=/\")\n"
                   "}\n");
    // -D keeps lighttpd in the foreground, so the process started here is the server itself.
    // Success here does not mean that the ports already listen; the test's first page request
    // retries for that reason.
    return bed.serve({"lighttpd", "-D", "-f", (dir / "lighttpd.conf").string()});
}

auto* const environment = static_cast<testbed::BedEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testbed::BedEnvironment(&start_lighttpd, {www_dir()})));

// Both cameras share host and login and differ in id, name and port, so a mix-up between them
// shows in the port that answers.
plants::Camera lighttpd_camera(std::string id, std::string name, std::uint16_t port) {
    plants::Camera c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.host = "10.8.0.1";
    c.port = port;
    c.username = "root";
    c.password = "geheim";
    c.has_password = true;
    return c;
}

// What a browser would hold for one window: the local proxy port and the session token. cookie()
// gives a whole header line including its CRLF, ready to be passed to request() as an extra
// header.
struct Window {
    std::uint16_t port = 0;
    std::string token;
    std::string cookie() const { return "Cookie: vantiro_session=" + token + "\r\n"; }
};

// The in-process tunnel of the current record: its handle, to see who
// still holds it, and its status.
std::weak_ptr<tunnel::TunnelHandle> record_tunnel(lib::AppState& state) {
    return boost::asio::co_spawn(
               runtime::runtime(),
               [&]() -> boost::asio::awaitable<std::weak_ptr<tunnel::TunnelHandle>> {
                   auto conn = co_await state.connection.lock();
                   if (!*conn || !(*conn)->route->in_process()) co_return std::weak_ptr<tunnel::TunnelHandle>();
                   co_return (*conn)->route->in_process()->handle;
               },
               boost::asio::use_future)
        .get();
}

// The app state of one plant, "Werk Nord", behind the bed's tunnel with
// `cameras`, its list sealed in `dir`.
std::shared_ptr<lib::AppState> state_with_plant(testbed::TunnelBed* bed, const fs::path& dir,
                                                std::vector<plants::Camera> cameras, std::shared_ptr<FakeApp> app) {
    plants::Plant plant;
    plant.id = "p1";
    plant.name = "Werk Nord";
    plant.wg_config = bed->program_config();
    plant.vnc_host = "10.8.0.1";
    plant.vnc_port = 5900;
    plant.cameras = std::move(cameras);
    plants::PlantStore store{dir / "plants.dat", dir / "plants.json", std::make_shared<FakeSealer>()};
    EXPECT_TRUE(plants::save_plants(store, {plant}).ok());
    return std::make_shared<lib::AppState>(store, std::nullopt, std::move(app));
}

// A download far larger than every buffer on the way, which the browser
// stops reading: the camera keeps the tunnel busy until the session ends,
// and then the download, the tunnel and its handle go.
TEST(CameraWebThroughTheTunnel, ADownloadUnderWayEndsWithTrennenAndSoDoesTheTunnel) {
    testbed::TunnelBed* bed = nullptr;
    VTR_BED_OR_SKIP(bed, environment);
    const fs::path dir = www_dir() / "state-download";
    fs::create_directories(dir);
    {
        std::ofstream big(www_dir() / "www" / "gross.bin", std::ios::binary);
        const std::string mb(1 << 20, 'x');
        for (int i = 0; i < 32; ++i) big << mb;
    }
    auto app = std::make_shared<FakeApp>();
    auto state = state_with_plant(bed, dir, {lighttpd_camera("c1", "Tor", 8080)}, app);

    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":"p1"})").ok);
    ASSERT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c1"})").body, "null");
    const lib::CameraWindow& w = app->windows.back();
    const auto port = static_cast<std::uint16_t>(std::stoi(w.origin.substr(17)));
    const std::string cookie = "Cookie: vantiro_session=" + w.url.substr(w.url.rfind('/') + 1) + "\r\n";
    const std::weak_ptr<tunnel::TunnelHandle> handle = record_tunnel(*state);
    const auto status = handle.lock()->status();

    // The head and the first bytes, then the browser reads no more; lighttpd
    // needs a moment before it listens.
    int fd = -1;
    std::string got;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (fd >= 0) ::close(fd);
        got.clear();
        fd = testbed::connect_loopback(port);
        ASSERT_GE(fd, 0);
        const std::string get = request("GET", "/gross.bin", cookie);
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        pollfd p{fd, POLLIN, 0};
        char buf[16384];
        while (got.size() < 65536 && ::poll(&p, 1, 2000) > 0) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (!got.starts_with("HTTP/1.1 502 ")) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(got.find(" 200 OK\r\n"), std::string::npos) << got.substr(0, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(status->snapshot().stopped);

    // The browser still reads nothing: the end comes from the session, not from the download.
    ASSERT_EQ(call(state, "disconnect").body, "null");
    for (int i = 0; i < 100 && !(status->snapshot().stopped && handle.expired()); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(handle.expired()) << "the tunnel's handle is still held";
    EXPECT_TRUE(status->snapshot().stopped) << "the tunnel still runs";
    // What the buffers hold may come first; then the download ends, and not as if whole.
    bool reset = false, ended = false;
    std::size_t total = got.size() - got.find("\r\n\r\n") - 4;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (char buf[65536]; !ended && std::chrono::steady_clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        ended = n <= 0;
        reset = n < 0 && errno == ECONNRESET;
        if (n > 0) total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_TRUE(ended) << "the download outlived Trennen";
    EXPECT_TRUE(reset);
    EXPECT_LT(total, std::size_t{32} << 20);
    fs::remove(www_dir() / "www" / "gross.bin");
}

TEST(CameraWebThroughTheTunnel, TwoCamerasAtOnceEachInItsOwnSession) {
    testbed::TunnelBed* bed = nullptr;
    VTR_BED_OR_SKIP(bed, environment);
    const fs::path dir = www_dir() / "state";
    fs::create_directories(dir);
    auto app = std::make_shared<FakeApp>();
    auto state =
        state_with_plant(bed, dir, {lighttpd_camera("c1", "Tor", 8080), lighttpd_camera("c2", "Hof", 8081)}, app);

    auto opened = call(state, "camera_open", R"({"plantId":"p1"})");
    ASSERT_TRUE(opened.ok) << opened.body;
    Window windows[2];
    for (int i = 0; i < 2; ++i) {
        const std::string id = i == 0 ? "c1" : "c2";
        auto web = call(state, "camera_web", R"({"plantId":"p1","cameraId":")" + id + R"("})");
        ASSERT_EQ(web.body, "null");
        const lib::CameraWindow& w = app->windows.back();
        EXPECT_EQ(w.label, "cam-" + id);
        EXPECT_EQ(w.title, (i == 0 ? "Tor" : "Hof") + std::string(" – Werk Nord · Vantiro"));
        windows[i].port = static_cast<std::uint16_t>(std::stoi(w.origin.substr(17)));
        windows[i].token = w.url.substr(w.url.rfind('/') + 1);
    }
    ASSERT_NE(windows[0].port, windows[1].port);

    // The entry: a redirect to "/" that sets the session cookie.
    for (const auto& w : windows) {
        auto entry = browse(w.port, request("GET", "/__vantiro/" + w.token));
        EXPECT_EQ(entry.status_line(), "HTTP/1.1 302 Found");
        EXPECT_EQ(entry.header("Location"), "/");
        EXPECT_EQ(entry.header("Set-Cookie"), "vantiro_session=" + w.token + "; Path=/; HttpOnly; SameSite=Lax");
    }

    // The start page through the tunnel, Digest answered by the proxy; lighttpd
    // needs a moment before it listens.
    BrowserAnswer page;
    for (int i = 0; i < 100; ++i) {
        page = browse(windows[0].port, request("GET", "/index.html", windows[0].cookie()));
        if (page.status_line().find("502") == std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(page.status_line(), "HTTP/1.1 200 OK") << page.bytes;
    EXPECT_EQ(page.body(), "<html><body>Kamera-Startseite</body></html>");
    EXPECT_EQ(page.header("Set-Cookie"), "lsid=acht; Path=/");
    EXPECT_EQ(page.header("Connection"), "close");
    auto other = browse(windows[1].port, request("GET", "/index.html", windows[1].cookie()));
    EXPECT_EQ(other.status_line(), "HTTP/1.1 200 OK") << other.bytes;
    EXPECT_EQ(other.header("Set-Cookie"), "lsid=einundachtzig; Path=/");

    // One window's session cookie opens nothing at the other's proxy.
    for (int i = 0; i < 2; ++i) {
        auto crossed = browse(windows[i].port, request("GET", "/index.html", windows[1 - i].cookie()));
        EXPECT_EQ(crossed.status_line(), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(crossed.body(), "Nur über Vantiro erreichbar.");
    }

    // Redirects: the camera's origin comes back as the proxy's, a longer port does not.
    const std::string local = "http://127.0.0.1:" + std::to_string(windows[0].port);
    auto alt = browse(windows[0].port, request("GET", "/alt", windows[0].cookie()));
    EXPECT_TRUE(alt.status_line().starts_with("HTTP/1.1 30")) << alt.bytes;
    EXPECT_EQ(alt.header("Location"), local + "/index.html");
    auto further = browse(windows[0].port, request("GET", "/weiter", windows[0].cookie()));
    EXPECT_EQ(further.header("Location"), "http://10.8.0.1:80801/x");

    // Disconnect: the windows are asked to close and the proxies end.
    ASSERT_EQ(call(state, "disconnect").body, "null");
    EXPECT_EQ(app->camera_closes.load(), 1);
    for (const auto& w : windows) {
        bool refused = false;
        for (int i = 0; i < 100 && !refused; ++i) {
            refused = !browse(w.port, request("GET", "/", w.cookie()), 500ms).status_line().starts_with("HTTP/");
            if (!refused) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(refused) << w.port;
    }
    EXPECT_EQ(call(state, "camera_web", R"({"plantId":"p1","cameraId":"c1"})").body,
              "Keine Verbindung zu diesem Kraftwerk");
}

}  // namespace
}  // namespace vtr::testing
