// Digest against a server nobody here wrote: lighttpd's mod_auth with an
// htdigest file, MD5, SHA-256 and both offered at once, inside a network
// namespace of the test's own; and live streams made by ffmpeg, relayed by
// the camera proxy through the in-process tunnel to lighttpd (a CGI stream
// behind Digest) and to ffmpeg's own chunked HTTP server behind wireguard-go.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/picture_viewer.hpp"
#include "camera/proxy.hpp"
#include "camera/snapshot.hpp"
#include "runtime/runtime.hpp"
#include "testbed/bed_environment.hpp"
#include "testbed/netns.hpp"
#include "tunnel/tunnel_task.hpp"

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;
using plants::CameraVendor;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A site for lighttpd in `dir`, listening on bind:8080: under /md5/, /sha/ and
// /both/ (Digest with MD5, SHA-256 or both offered, realm "kamera", root with
// the password "geheim") the picture pic.jpg and stream.cgi, a CGI script
// that sends an MJPEG stream made by ffmpeg. The CGI answer is streamed as
// it comes; to a client that asks with HTTP/1.0 it is not chunked.
void write_lighttpd_site(const fs::path& dir, const std::string& bind, const std::string& picture) {
    for (auto sub : {"md5", "sha", "both"}) {
        fs::create_directories(dir / "www" / sub);
        write_file(dir / "www" / sub / "pic.jpg", picture);
        write_file(dir / "www" / sub / "stream.cgi",
                   "printf 'Content-Type: multipart/x-mixed-replace;boundary=ffmpeg\\r\\n\\r\\n'\n"
                   "exec ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=10 -t 60 "
                   "-f mpjpeg -q:v 5 -\n");
    }
    // One line per hash, as htdigest files for both algorithms hold them.
    write_file(dir / "htdigest", "root:kamera:" + hex_digest(EVP_md5(), "root:kamera:geheim") + "\n" +
                                     "root:kamera:" + hex_digest(EVP_sha256(), "root:kamera:geheim") + "\n");
    auto rule = [](const char* path, const char* alg) {
        return std::string("\"") + path + "\" => (\"method\" => \"digest\", \"algorithm\" => \"" + alg +
               "\", \"realm\" => \"kamera\", \"require\" => \"valid-user\")";
    };
    write_file(dir / "lighttpd.conf",
               "server.document-root = \"" + (dir / "www").string() + "\"\n" + "server.bind = \"" + bind +
                   "\"\nserver.port = 8080\n" + "server.errorlog = \"" + (dir / "error.log").string() + "\"\n" +
                   "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n"
                   "mimetype.assign = (\".jpg\" => \"image/jpeg\")\n"
                   "cgi.assign = (\".cgi\" => \"/bin/sh\")\n"
                   "server.stream-response-body = 2\n"
                   "auth.backend = \"htdigest\"\n"
                   "auth.backend.htdigest.userfile = \"" +
                   (dir / "htdigest").string() + "\"\n" + "auth.require = (" + rule("/md5/", "MD5") + ", " +
                   rule("/sha/", "SHA-256") + ", " + rule("/both/", "MD5|SHA-256") + ")\n");
}

std::string fake_picture() {
    std::string s(30000, 'p');
    s[0] = '\xFF';
    s[1] = '\xD8';
    return s;
}

class LighttpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testbed::has_root()) GTEST_SKIP() << "needs root for its network namespace";
        if (!testbed::has_program("lighttpd")) GTEST_SKIP() << "lighttpd is not installed (scripts/packages.txt)";
        dir = fs::temp_directory_path() / testbed::unique_name("vcam");
        picture = fake_picture();
        write_lighttpd_site(dir, "127.0.0.1", picture);
        auto made = testbed::NetNamespace::create(testbed::unique_name("vcam"));
        ASSERT_TRUE(made) << made.error().text();
        ns.emplace(std::move(made).value());
        auto started = testbed::Process::start(
            ns->exec_argv({"lighttpd", "-D", "-f", (dir / "lighttpd.conf").string()}), {}, (dir / "out.log").string());
        ASSERT_TRUE(started) << started.error().text();
        server.emplace(std::move(started).value());
    }
    void TearDown() override {
        server.reset();
        ns.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Runs `body` with a runtime whose threads live in the namespace.
    void inside(const std::function<void(Runtime&)>& body) {
        auto r = ns->run_inside([&] {
            Runtime rt;
            body(rt);
        });
        ASSERT_TRUE(r) << r.error().text();
    }

    std::shared_ptr<camera::CameraClient> client(const std::string& path, const std::string& password) {
        auto c = test_camera(CameraVendor::Axis, 8080, "root", password);
        c.path = path;
        auto limits = fast_limits();
        limits.answer_head = std::chrono::milliseconds(3000);
        return make_client(c, nullptr, limits);
    }

    fs::path dir;
    std::string picture;
    std::optional<testbed::NetNamespace> ns;
    std::optional<testbed::Process> server;
};

TEST_F(LighttpdTest, DigestWithEitherAlgorithmFetchesThePicture) {
    inside([&](Runtime& rt) {
        // lighttpd needs a moment before it listens.
        Result<std::vector<std::uint8_t>> first = ErrorChain("not tried");
        for (int i = 0; i < 100; ++i) {
            first = rt.run(camera::fetch_snapshot(client("/md5/pic.jpg", "geheim")));
            if (first || first.error().text().find("nicht erreichbar") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(std::string(first->begin(), first->end()), picture);

        struct Case {
            std::string path;
            bool sha256;
        };
        for (const auto& c : {Case{"/md5/pic.jpg", false}, Case{"/sha/pic.jpg", true}, Case{"/both/pic.jpg", true}}) {
            auto cl = client(c.path, "geheim");
            // Twice: the second request carries the stored challenge with nc 2.
            for (int i = 0; i < 2; ++i) {
                auto got = rt.run(camera::fetch_snapshot(cl));
                ASSERT_TRUE(got) << c.path << ": " << got.error().text();
                EXPECT_EQ(got->size(), picture.size());
            }
            auto chosen = cl->challenge();
            ASSERT_TRUE(chosen && std::holds_alternative<camera::DigestChallenge>(*chosen)) << c.path;
            EXPECT_EQ(std::get<camera::DigestChallenge>(*chosen).sha256, c.sha256) << c.path;
            EXPECT_EQ(cl->nonce_count.load(), 2U);
        }

        auto wrong = rt.run(camera::fetch_snapshot(client("/both/pic.jpg", "falsch")));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().text(),
                  "Kamera „Tor Süd“: Anmeldung abgelehnt (HTTP 401). Benutzername und Kennwort prüfen.");
    });
}

}  // namespace
}  // namespace vtr::testing

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;
using plants::CameraVendor;

fs::path tunnel_site() { return fs::temp_directory_path() / ("vtr-camera-tunnel-" + std::to_string(::getpid())); }

constexpr std::uint16_t kChunkedPort = 8090;

// Waits until something listens on `port` in the plant; asks ss, since a
// probe connection would be ffmpeg's one viewer.
Result<void> wait_listening(const testbed::TunnelBed& bed, std::uint16_t port) {
    const std::string wanted = ":" + std::to_string(port) + " ";
    for (int i = 0; i < 200; ++i) {
        if (bed.plant().run({"ss", "-Htln"}).output.find(wanted) != std::string::npos) return success();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ErrorChain("nothing listens on port " + std::to_string(port) + " in the plant");
}

// lighttpd and ffmpeg's own HTTP server (one viewer, chunked) in the plant.
auto* const environment = static_cast<testbed::BedEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testbed::BedEnvironment([](testbed::TunnelBed& bed) -> Result<void> {
        for (const char* program : {"lighttpd", "ffmpeg"})
            if (!testbed::has_program(program))
                return ErrorChain(std::string(program) + " is not installed (scripts/packages.txt)");
        write_lighttpd_site(tunnel_site(), testbed::TunnelBed::kPlantTunnelAddress, fake_picture());
        if (auto r = bed.serve({"lighttpd", "-D", "-f", (tunnel_site() / "lighttpd.conf").string()}); !r) return r;
        if (auto r = wait_listening(bed, 8080); !r) return r;
        const std::string url = "http://" + std::string(testbed::TunnelBed::kPlantTunnelAddress) + ":" +
                                std::to_string(kChunkedPort) + "/live.mjpg";
        std::vector<std::string> ffmpeg = {"ffmpeg", "-hide_banner", "-loglevel",
                                           "error",  "-re",          "-f",
                                           "lavfi",  "-i",           "testsrc=size=320x240:rate=10",
                                           "-t",     "120",          "-f",
                                           "mpjpeg", "-q:v",         "5"};
        for (std::string arg : {"-content_type", "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1"})
            ffmpeg.push_back(arg);
        ffmpeg.push_back(url);
        if (auto r = bed.serve(ffmpeg); !r) return r;
        return wait_listening(bed, kChunkedPort);
    }, {tunnel_site()})));

class CameraTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::TunnelBed* bed = nullptr;
        VTR_BED_OR_SKIP(bed, environment);
        auto config = tunnel::parse_wg_config(bed->program_config());
        ASSERT_TRUE(config.ok());
        auto handle =
            boost::asio::co_spawn(runtime::runtime(), tunnel::start_tunnel(config.value(), {}), boost::asio::use_future)
                .get();
        ASSERT_TRUE(handle) << handle.error().text();
        camera::ProxyOptions o;
        o.logout_executor = runtime::runtime().get_executor();
        auto p = camera::LocalCameraProxy::start(
            std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle.value()}}), o);
        ASSERT_TRUE(p) << p.error().text();
        proxy = std::move(p).value();
        token = proxy->base_url().substr(proxy->base_url().rfind('/') + 1);
    }

    static plants::Camera camera(std::string id, std::uint16_t port, std::string path, std::string user = {},
                                 std::optional<std::string> password = {}) {
        auto c = test_camera(CameraVendor::Other, port, std::move(user), std::move(password));
        c.id = std::move(id);
        c.host = testbed::TunnelBed::kPlantTunnelAddress;
        c.path = std::move(path);
        return c;
    }

    // The camera's live picture, on its own port as the base URL's redirect names it.
    std::unique_ptr<Viewer> live(const std::string& id) {
        auto port = proxy->camera_port(id);
        EXPECT_TRUE(port) << id;
        auto v = std::make_unique<Viewer>(port.value_or(0));
        v->get("/" + token + "/live/" + id + "?t=1");
        return v;
    }

    std::shared_ptr<camera::LocalCameraProxy> proxy;
    std::string token;
};

TEST_F(CameraTunnelTest, LighttpdStreamsBehindEitherDigestAreRelayedAsTheyCome) {
    proxy->set_cameras({camera("md5", 8080, "/md5/stream.cgi", "root", "geheim"),
                        camera("sha", 8080, "/sha/stream.cgi", "root", "geheim"),
                        camera("wrong", 8080, "/sha/stream.cgi", "root", "falsch")});
    for (const std::string id : {"md5", "sha"}) {
        auto v = live(id);
        // ffmpeg's parts, each beginning with a JPEG, come through unchanged and unchunked.
        ASSERT_TRUE(v->read_until("--ffmpeg\r\n", 20s, v->got.find("\r\n\r\n") + 1)) << id << ": " << v->got;
        ASSERT_TRUE(v->read_until("\r\n\r\n\xFF\xD8", 10s)) << id;
        EXPECT_EQ(v->got.rfind("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n"
                               "Cache-Control: no-store\r\nConnection: close\r\n\r\n--ffmpeg\r\n",
                               0),
                  0u)
            << id << ": " << v->got.substr(0, 200);
        EXPECT_TRUE(eventually(
            [&] {
                v->read_until("never", 50ms);
                return v->count("--ffmpeg\r\n") >= 5;
            },
            10s))
            << id;
    }
    // With the wrong password the live picture falls back to snapshots, which fail as well.
    auto refused = live("wrong");
    ASSERT_TRUE(refused->read_to_end(20s));
    EXPECT_EQ(refused->got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << refused->got;
    EXPECT_NE(refused->got.find("Anmeldung abgelehnt (HTTP 401)"), std::string::npos) << refused->got;
}

TEST_F(CameraTunnelTest, FfmpegsChunkedStreamKeepsItsCodingToTheClosingBoundary) {
    proxy->set_cameras({camera("chunked", kChunkedPort, "/live.mjpg")});
    auto v = live("chunked");
    ASSERT_TRUE(v->read_until("\r\n\r\n", 20s)) << v->got;
    const std::string head = v->got.substr(0, v->got.find("\r\n\r\n") + 4);
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n"
              "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(eventually(
        [&] {
            v->read_until("never", 50ms);
            return v->count("--ffmpeg\r\n") >= 5;
        },
        10s));
    // Ending the proxy ends the relayed body at a chunk border with the closing boundary.
    proxy.reset();
    ASSERT_TRUE(v->read_to_end(5s));
    auto body = dechunk(std::string_view(v->got).substr(head.size()));
    ASSERT_TRUE(body) << v->got.substr(v->got.size() - std::min<std::size_t>(v->got.size(), 200));
    EXPECT_EQ(body->rfind("--ffmpeg\r\nContent-type: image/jpeg\r\n", 0), 0u) << body->substr(0, 80);
    EXPECT_TRUE(body->ends_with("\r\n--ffmpeg--\r\n"));
}

}  // namespace
}  // namespace vtr::testing
