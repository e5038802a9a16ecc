// Digest against a server nobody here wrote: lighttpd's mod_auth with an
// htdigest file, MD5, SHA-256 and both offered at once, inside a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/snapshot.hpp"
#include "testbed/netns.hpp"

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;
using plants::CameraVendor;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

class LighttpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testbed::has_root()) GTEST_SKIP() << "needs root for its network namespace";
        if (!testbed::has_program("lighttpd")) GTEST_SKIP() << "lighttpd is not installed (scripts/packages.txt)";
        dir = fs::temp_directory_path() / testbed::unique_name("vcam");
        fs::create_directories(dir / "www" / "md5");
        fs::create_directories(dir / "www" / "sha");
        fs::create_directories(dir / "www" / "both");
        picture = fake_picture();
        for (auto sub : {"md5", "sha", "both"}) write_file(dir / "www" / sub / "pic.jpg", picture);
        // One line per hash, as htdigest files for both algorithms hold them.
        write_file(dir / "htdigest", "root:kamera:" + hex_digest(EVP_md5(), "root:kamera:geheim") + "\n" +
                                         "root:kamera:" + hex_digest(EVP_sha256(), "root:kamera:geheim") + "\n");
        auto rule = [](const char* path, const char* alg) {
            return std::string("\"") + path + "\" => (\"method\" => \"digest\", \"algorithm\" => \"" + alg +
                   "\", \"realm\" => \"kamera\", \"require\" => \"valid-user\")";
        };
        write_file(dir / "lighttpd.conf", "server.document-root = \"" + (dir / "www").string() +
                                              "\"\n"
                                              "server.bind = \"127.0.0.1\"\nserver.port = 8080\n"
                                              "server.errorlog = \"" +
                                              (dir / "error.log").string() +
                                              "\"\n"
                                              "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                                              "mimetype.assign = (\".jpg\" => \"image/jpeg\")\n"
                                              "auth.backend = \"htdigest\"\n"
                                              "auth.backend.htdigest.userfile = \"" +
                                              (dir / "htdigest").string() +
                                              "\"\n"
                                              "auth.require = (" +
                                              rule("/md5/", "MD5") + ", " + rule("/sha/", "SHA-256") + ", " +
                                              rule("/both/", "MD5|SHA-256") + ")\n");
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

    static std::string fake_picture() {
        std::string s(30000, 'p');
        s[0] = '\xFF';
        s[1] = '\xD8';
        return s;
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
