// The updater against a release server on loopback: its own CA through
// SSL_CERT_FILE, packages signed by keys that minisign makes for the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "update/install.hpp"
#include "update/updater.hpp"

namespace vtr::update {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class ReleaseServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vtr-update-XXXXXX";
        root_ = new fs::path(mkdtemp(pattern));
        const fs::path& r = *root_;
        fs::create_directories(r / "www");
        run("cd " + r.string() +
            " && minisign -G -W -p key.pub -s key.sec >/dev/null && "
            "minisign -G -W -p other.pub -s other.sec >/dev/null");

        write_text(r / "www" / "vantiro", new_program());
        run("minisign -S -s " + (r / "key.sec").string() + " -m " + (r / "www/vantiro").string() +
            " -t 'Vantiro 1.3.5' -x " + (r / "good.minisig").string() + " >/dev/null");
        run("minisign -S -l -s " + (r / "key.sec").string() + " -m " + (r / "www/vantiro").string() + " -x " +
            (r / "legacy.minisig").string() + " >/dev/null");
        run("minisign -S -s " + (r / "other.sec").string() + " -m " + (r / "www/vantiro").string() + " -x " +
            (r / "other.minisig").string() + " >/dev/null");
        std::string tampered = new_program();
        tampered[12] ^= 1;
        write_text(r / "www" / "tampered", tampered);

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        server_ = fork();
        if (server_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("python3", "python3", VTR_RELEASE_SERVER, r.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[32] = {};
        ASSERT_TRUE(fgets(line, sizeof line, f)) << "the release server did not start";
        fclose(f);
        port_ = new std::string(std::string(line).substr(0, std::string(line).find('\n')));
        setenv("SSL_CERT_FILE", (r / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        fs::remove_all(*root_);
        delete root_;
        delete port_;
    }

    void SetUp() override {
        setenv("SSL_CERT_FILE", (*root_ / "ca.pem").c_str(), 1);
        app_ = *root_ / ("app-" + std::to_string(counter_++));
        fs::create_directories(app_);
        write_text(app_ / "vantiro", "old program",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    static std::string new_program() { return std::string("#!/bin/sh\necho new program\n") + std::string(100000, 'x'); }
    static std::string url(const std::string& path) { return "https://localhost:" + *port_ + "/" + path; }
    static std::string signature(const std::string& name) { return read_text(*root_ / name); }
    static PublicKey key(const std::string& name = "key.pub") {
        auto k = read_public_key_file(read_text(*root_ / name));
        EXPECT_TRUE(k) << k.error().text();
        return *k;
    }
    void publish(const std::string& name, const std::string& manifest) { write_text(*root_ / "www" / name, manifest); }
    std::string manifest(const std::string& version, const std::string& package_url, const std::string& sig) {
        auto quote = [](const std::string& s) {
            std::string out;
            for (char c : s) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
            return out;
        };
        return R"({"version":")" + version +
               R"(","notes":"Fehler behoben","pub_date":"2026-12-01T10:00:00Z",)"
               R"("platforms":{"linux-x86_64":{"url":")" +
               package_url + R"(","signature":")" + quote(sig) + "\"}}}";
    }

    Release release(const std::string& package_url, const std::string& sig) {
        Release r;
        r.version = *parse_version("1.3.5");
        r.url = package_url;
        r.signature = sig;
        return r;
    }
    Result<void> install(const Release& r, const PublicKey& k, const UpdateLimits& limits = {}) {
        return download_and_install(r, k, (app_ / "vantiro").string(), {}, {}, limits);
    }
    // The paths the release server was asked for since the last call, one a line.
    static std::string requests() {
        auto got = https_get(url("requests"), {});
        EXPECT_TRUE(got) << got.error().text();
        return got ? std::string(got->begin(), got->end()) : std::string();
    }
    void expect_unchanged() {
        EXPECT_EQ(read_text(app_ / "vantiro"), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(app_), fs::directory_iterator()), 1)
            << "a temporary file is left";
    }

    static inline fs::path* root_ = nullptr;
    static inline std::string* port_ = nullptr;
    static inline pid_t server_ = -1;
    static inline int counter_ = 0;
    fs::path app_;
};

TEST_F(ReleaseServer, CheckFindsAGreaterVersionOnly) {
    publish("newer.json", manifest("1.3.5", url("vantiro"), signature("good.minisig")));
    publish("same.json", manifest("1.3.4", url("vantiro"), signature("good.minisig")));
    publish("older.json", manifest("1.2.9", url("vantiro"), signature("good.minisig")));

    auto found = check_for_update({url("newer.json")}, "1.3.4", std::chrono::seconds(4));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version.text, "1.3.5");
    EXPECT_EQ((*found)->notes, "Fehler behoben");
    EXPECT_EQ((*found)->signature, signature("good.minisig"));

    for (const char* name : {"same.json", "older.json"}) {
        auto none = check_for_update({url(name)}, "1.3.4", std::chrono::seconds(4));
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(none->has_value()) << name;
    }
}

TEST_F(ReleaseServer, CheckAsksTheSecondEndpointWhenTheFirstFails) {
    publish("newer.json", manifest("1.3.5", url("vantiro"), signature("good.minisig")));
    auto found = check_for_update({url("missing.json"), url("newer.json")}, "1.3.4", std::chrono::seconds(4));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->has_value());

    auto failed = check_for_update({url("newer.json").replace(0, 5, "http"), url("missing.json")}, "1.3.4",
                                   std::chrono::seconds(4));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "der Update-Server localhost antwortete mit 404");
}

TEST_F(ReleaseServer, CheckRefusesBadManifestsAndServers) {
    publish("no-linux.json", R"({"version":"1.3.5","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
    struct Case {
        std::string endpoint;
        std::string ca;
        std::string error;
    };
    const Case cases[] = {
        {url("no-linux.json"), "ca.pem", "das Update-Manifest enthält kein Paket für linux-x86_64"},
        {"http://localhost:" + *port_ + "/no-linux.json", "ca.pem",
         "nur HTTPS-Adressen sind für Updates erlaubt: http://localhost:" + *port_ + "/no-linux.json"},
        {url("no-linux.json"), "other-ca.pem",
         "keine sichere Verbindung zu localhost: unable to get local issuer certificate"},
        // The certificate names "localhost" only.
        {"https://127.0.0.1:" + *port_ + "/no-linux.json", "ca.pem",
         "keine sichere Verbindung zu 127.0.0.1: IP address mismatch"},
    };
    for (const auto& c : cases) {
        setenv("SSL_CERT_FILE", (*root_ / c.ca).c_str(), 1);
        auto result = check_for_update({c.endpoint}, "1.3.4", std::chrono::seconds(4));
        ASSERT_FALSE(result) << c.endpoint;
        EXPECT_EQ(result.error().text(), c.error);
    }
}

TEST_F(ReleaseServer, GoodPackageIsInstalledWithTheOldMode) {
    for (const char* sig : {"good.minisig", "legacy.minisig"}) {
        SetUp();
        std::optional<std::uint64_t> length;
        std::size_t received = 0;
        bool finished = false;
        FetchProgress progress{[&](std::optional<std::uint64_t> l) { length = l; },
                               [&](std::size_t n) { received += n; }};
        auto done = download_and_install(release(url("vantiro"), signature(sig)), key(), (app_ / "vantiro").string(),
                                         progress, [&] { finished = true; });
        ASSERT_TRUE(done) << sig << ": " << done.error().text();
        EXPECT_EQ(read_text(app_ / "vantiro"), new_program());
        EXPECT_EQ(fs::status(app_ / "vantiro").permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        EXPECT_EQ(length, new_program().size());
        EXPECT_EQ(received, new_program().size());
        EXPECT_TRUE(finished);
        EXPECT_EQ(std::distance(fs::directory_iterator(app_), fs::directory_iterator()), 1);
    }
}

TEST_F(ReleaseServer, DownloadWithoutLengthAndThroughRedirects) {
    std::optional<std::uint64_t> length = 1;
    std::size_t received = 0;
    FetchProgress progress{[&](std::optional<std::uint64_t> l) { length = l; }, [&](std::size_t n) { received += n; }};
    auto done = download_and_install(release(url("redirect/3/chunked/vantiro"), signature("good.minisig")), key(),
                                     (app_ / "vantiro").string(), progress, {});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(length, std::nullopt);
    EXPECT_EQ(received, new_program().size());
    EXPECT_EQ(read_text(app_ / "vantiro"), new_program());
}

// A package whose head or body comes in small pieces, each well within the
// idle limit, is no stalled one, however long the whole takes.
TEST_F(ReleaseServer, ASlowButSteadyPackageIsInstalled) {
    UpdateLimits idle;
    idle.package.idle = std::chrono::milliseconds(300);
    for (const char* path : {"slow/vantiro", "slow-head/vantiro"}) {
        SetUp();
        auto done = install(release(url(path), signature("good.minisig")), key(), idle);
        ASSERT_TRUE(done) << path << ": " << done.error().text();
        EXPECT_EQ(read_text(app_ / "vantiro"), new_program());
    }
}

TEST_F(ReleaseServer, RefusedPackagesChangeNothing) {
    std::string good = signature("good.minisig");
    std::string bad_comment = good;
    bad_comment.replace(bad_comment.find("Vantiro 1.3.5"), 13, "Vantiro 9.9.9");
    // A changed byte inside the signature itself (the key id ends at byte 10).
    std::string bad_signature = good;
    std::size_t line2 = bad_signature.find('\n') + 1;
    bad_signature[line2 + 40] = bad_signature[line2 + 40] == 'A' ? 'B' : 'A';

    UpdateLimits small;
    small.package.max_bytes = new_program().size() - 1;
    UpdateLimits quick;
    quick.package.timeout = std::chrono::milliseconds(500);
    UpdateLimits few;
    few.package.max_redirects = 2;
    UpdateLimits idle;
    idle.package.idle = std::chrono::milliseconds(300);
    UpdateLimits quick_and_idle = idle;
    quick_and_idle.package.timeout = std::chrono::milliseconds(500);
    const std::string http_url = "http://localhost:" + *port_ + "/vantiro";

    struct Case {
        const char* what;
        std::string url;
        std::string sig;
        UpdateLimits limits;
        std::string error;
    };
    const Case cases[] = {
        {"tampered package", url("tampered"), good, {}, "die Signatur des Update-Pakets ist ungültig"},
        {"tampered signature", url("vantiro"), bad_signature, {}, "die Signatur des Update-Pakets ist ungültig"},
        {"tampered trusted comment",
         url("vantiro"),
         bad_comment,
         {},
         "die Signatur des vertrauenswürdigen Kommentars ist ungültig"},
        {"another key",
         url("vantiro"),
         signature("other.minisig"),
         {},
         "die Signatur stammt nicht vom Schlüssel dieses Programms"},
        {"no signature", url("vantiro"), "", {}, "ungültige Signatur: kein minisign-Signaturtext"},
        {"http", http_url, good, {}, "nur HTTPS-Adressen sind für Updates erlaubt: " + http_url},
        {"redirect to http",
         url("to-http/vantiro"),
         good,
         {},
         "nur HTTPS-Adressen sind für Updates erlaubt: http://127.0.0.1:" + *port_ + "/vantiro"},
        {"oversized", url("vantiro"), good, small,
         "die Antwort des Update-Servers ist größer als " + std::to_string(new_program().size() - 1) + " Bytes"},
        {"oversized without length", url("chunked/vantiro"), good, small,
         "die Antwort des Update-Servers ist größer als " + std::to_string(new_program().size() - 1) + " Bytes"},
        {"stalled", url("stall/vantiro"), good, quick, "der Update-Server antwortete nicht in 500 ms"},
        {"too many redirects", url("redirect/3/vantiro"), good, few,
         "zu viele Weiterleitungen beim Abruf von " + url("redirect/3/vantiro")},
        {"silent for the idle limit", url("stall/vantiro"), good, idle,
         "vom Update-Server localhost kam 0,3 s lang nichts an"},
        {"steady but past the whole limit", url("slow/vantiro"), good, quick_and_idle,
         "der Update-Server antwortete nicht in 500 ms"},
    };
    for (const auto& c : cases) {
        SetUp();
        auto done = install(release(c.url, c.sig), key(), c.limits);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().text(), c.error) << c.what;
        expect_unchanged();
    }
}

TEST_F(ReleaseServer, ARedirectIsResolvedAsAReference) {
    auto done = install(release(url("query-redirect/redirect/1/vantiro"), signature("good.minisig")), key());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read_text(app_ / "vantiro"), new_program());
}

// What the package is not needed for is refused before it is asked for.
TEST_F(ReleaseServer, RefusalsThatNeedNoPackageComeFirst) {
    const std::string http_url = "http://localhost:" + *port_ + "/vantiro";
    std::string garbled = signature("good.minisig");
    garbled.replace(garbled.find('\n') + 1, 4, "!!!!");
    struct Case {
        const char* what;
        std::string url;
        std::string sig;
        std::string error;
    };
    const Case cases[] = {
        {"http", http_url, signature("good.minisig"), "nur HTTPS-Adressen sind für Updates erlaubt: " + http_url},
        {"no signature", url("vantiro"), "", "ungültige Signatur: kein minisign-Signaturtext"},
        {"garbled signature", url("vantiro"), garbled, "ungültige Signatur: die Signaturzeile ist beschädigt"},
        {"another key", url("vantiro"), signature("other.minisig"),
         "die Signatur stammt nicht vom Schlüssel dieses Programms"},
    };
    (void)requests();
    for (const auto& c : cases) {
        SetUp();
        std::size_t progress_calls = 0;
        FetchProgress progress{[&](std::optional<std::uint64_t>) { ++progress_calls; },
                               [&](std::size_t) { ++progress_calls; }};
        auto done = download_and_install(release(c.url, c.sig), key(), (app_ / "vantiro").string(), progress, {});
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().text(), c.error) << c.what;
        EXPECT_EQ(progress_calls, 0u) << c.what;
        EXPECT_EQ(requests(), "") << c.what;
        expect_unchanged();
    }
}

// What `task` answers when a child that has given up root for "nobody" runs
// it (root writes everywhere, so refusals of the file system need another user).
std::string answer_as_nobody(const std::function<std::string()>& task) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const std::string text = task();
        (void)!write(out[1], text.data(), text.size());
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// Root writes everywhere, so the unwritable folder is tried by a child that
// has given up root.
TEST_F(ReleaseServer, AnUnwritableFolderIsRefusedBeforeTheDownload) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const auto open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(*root_, open_folder);
    fs::permissions(app_, open_folder);
    (void)requests();
    const std::string text = answer_as_nobody([&] {
        auto done = install(release(url("vantiro"), signature("good.minisig")), key());
        return done ? std::string("ok") : done.error().text();
    });
    EXPECT_EQ(text, "kann nicht in " + app_.string() + " schreiben: Permission denied (os error 13)");
    EXPECT_EQ(requests(), "");
    expect_unchanged();
}

// Root writes everywhere, so the unwritable folder is tried by a child that
// has given up root.
TEST_F(ReleaseServer, UnwritableFolderAnswersTheSystemsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const auto open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(*root_, open_folder);
    fs::permissions(app_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string text = answer_as_nobody([&] {
        std::string content = new_program();
        auto done = install_executable((app_ / "vantiro").string(),
                                       {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        return done ? std::string("ok") : done.error().text();
    });
    EXPECT_EQ(text, "kann nicht in " + app_.string() + " schreiben: Permission denied (os error 13)");
    expect_unchanged();
}

}  // namespace
}  // namespace vtr::update
