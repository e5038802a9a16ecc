#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "transfer/export_fixture.hpp"
#include "transfer/files.hpp"

namespace vtr::transfer {
namespace {

namespace fs = std::filesystem;
using testing::sample_records;
using testing::small_file;

constexpr const char* kPassword = "korrekt-pferd";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The names of the plants in `file`, or the reader's error.
std::string opened(const std::string& file) {
    auto plants =
        open_export_file(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), kPassword);
    if (!plants) return "error: " + plants.error().text();
    std::string names;
    for (const auto& p : *plants) names += p.name + ";";
    return names;
}

// An export of `copies` times the sample plants, each configuration padded
// to `config_bytes`.
std::string export_text(int copies, std::size_t config_bytes = 0) {
    std::vector<ExportedPlant> records;
    for (int i = 0; i < copies; ++i) {
        for (auto r : sample_records()) {
            r.name += " " + std::to_string(i);
            r.wg_config.resize(std::max(r.wg_config.size(), config_bytes), '#');
            records.push_back(std::move(r));
        }
    }
    return small_file(kPassword, records).text();
}

class ExportOverwrite : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        folder = fs::temp_directory_path() / ("vtr-export-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(folder);
        fs::create_directories(folder);
        target = folder / "anlagen.vantiro";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    fs::path target;
};

// Runs `body` in a child process (its own limits and mounts end with it) and
// gives what it wrote.
std::string in_child(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string said = body();
        [[maybe_unused]] auto n = ::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child ended abnormally";
    return said;
}

// A write that fails part-way leaves the earlier export whole and no
// temporary file beside it. Each fault is made in a child process, so that
// its mount or limit ends with it; the child reports the answer of the
// write, the folder's entries and the target's bytes.
TEST_F(ExportOverwrite, AFailedWriteLeavesTheEarlierExportAndNoTemporaryFile) {
    const std::string earlier = export_text(1);
    const std::string later = export_text(40);
    ASSERT_GT(later.size(), 16u * 1024);
    struct Case {
        const char* name;
        std::function<std::string()> fault;  // "" once in place, else why the case cannot run here
        std::string expected;
        std::string listing;  // the folder's entries afterwards
    };
    const Case cases[] = {
        {"a full file system",
         [&]() -> std::string {
             if (::geteuid() != 0) return "a tmpfs of its own needs root";
             if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
             if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
                 return std::string("no tmpfs: ") + std::strerror(errno);
             write_text(target, earlier);
             // Fills what is left.
             std::ofstream filler(folder / "filler", std::ios::binary);
             const std::string block(4096, 'f');
             while (filler.write(block.data(), block.size()) && filler.flush()) {}
             return "";
         },
         "Datei konnte nicht gespeichert werden: No space left on device (os error 28)", "anlagen.vantiro filler "},
        {"a file size limit",
         [&]() -> std::string {
             write_text(target, earlier);
             ::signal(SIGXFSZ, SIG_IGN);
             rlimit limit{8192, 8192};
             if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit: ") + std::strerror(errno);
             return "";
         },
         "Datei konnte nicht gespeichert werden: File too large (os error 27)", "anlagen.vantiro "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string report = in_child([&]() -> std::string {
            if (auto why = c.fault(); !why.empty()) return "skip\n" + why;
            auto written = write_export_file(target, later);
            std::string listing;
            for (const auto& name : entries(folder)) listing += name + " ";
            return (written ? std::string("written") : written.error().text()) + "\n" + listing + "\n" +
                   read_text(target);
        });
        std::istringstream lines(report);
        std::string answer, listing;
        std::getline(lines, answer);
        std::getline(lines, listing);
        if (answer == "skip") {
            std::cout << "skipped: " << c.name << ": " << listing << "\n";
            continue;
        }
        const std::string content = report.substr(std::min(report.size(), answer.size() + listing.size() + 2));
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(opened(content), opened(earlier)) << "the earlier export stays and opens";
        EXPECT_EQ(listing, c.listing) << "no temporary file is left";
    }

    // A path that names a folder is refused as before, and a failed rename
    // takes its temporary file away too.
    fs::remove_all(folder);
    fs::create_directories(target / "inhalt");
    for (const std::string& path : {target.string(), folder.string() + "/", (folder / "..").string()}) {
        SCOPED_TRACE(path);
        auto written = write_export_file(path, later);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), "Datei konnte nicht gespeichert werden: Is a directory (os error 21)");
        EXPECT_EQ(entries(folder), std::set<std::string>{"anlagen.vantiro"});
        EXPECT_EQ(entries(target), std::set<std::string>{"inhalt"});
    }
}

// A writer killed while it replaces an export leaves the earlier export or
// the new one at the path, whole. Each round kills it the moment the folder
// or the file changes, the later rounds a little after that.
TEST_F(ExportOverwrite, AKillDuringTheWriteLeavesTheEarlierOrTheNewExport) {
    const std::string earlier = export_text(1);
    const std::string later = export_text(4, 512 * 1024);
    const std::string earlier_names = opened(earlier), later_names = opened(later);
    ASSERT_EQ(earlier_names.find("error"), std::string::npos) << earlier_names;
    ASSERT_EQ(later_names.find("error"), std::string::npos) << later_names;
    int kept = 0, replaced = 0;
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        for (const auto& name : entries(folder)) fs::remove(folder / name);
        write_text(target, earlier);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);

        pid_t pid = ::fork();
        if (pid == 0) {
            [[maybe_unused]] auto r = write_export_file(target, later);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        for (;;) {
            struct stat now {};
            bool changed = ::stat(target.c_str(), &now) != 0 || now.st_ino != before.st_ino ||
                           now.st_size != before.st_size || entries(folder).size() != 1;
            if (changed) {
                std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
                ::kill(pid, SIGKILL);
                break;
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                break;
            }
        }
        if (pid != 0) ::waitpid(pid, &status, 0);

        const std::string names = opened(read_text(target));
        EXPECT_TRUE(names == earlier_names || names == later_names) << names;
        kept += names == earlier_names;
        replaced += names == later_names;
    }
    std::cout << "earlier export kept " << kept << " times, replaced " << replaced << " times\n";
}

TEST(ExportPath, TakesTheExportExtension) {
    struct Case {
        const char* given;
        const char* written;
    };
    const Case cases[] = {
        {"/home/u/anlagen.json", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen.VANTIRO", "/home/u/anlagen.VANTIRO"},
        {"/home/u/anlagen.Vantiro", "/home/u/anlagen.Vantiro"},
        {"/home/u/anlagen.vantiro", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen.2024.json", "/home/u/anlagen.2024.vantiro"},
        {"/home/u/anlagen.", "/home/u/anlagen.vantiro"},
        {"/home/u/.anlagen", "/home/u/.anlagen.vantiro"},
        {"/home/u.d/anlagen", "/home/u.d/anlagen.vantiro"},
        {"anlagen.txt", "anlagen.vantiro"},
        {"/home/u/..", "/home/u/.."},
        {"/home/u/", "/home/u/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(with_export_extension(c.given), c.written) << c.given;
}

}  // namespace
}  // namespace vtr::transfer
