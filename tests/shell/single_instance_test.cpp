// Single instance over a Unix socket in a private folder.
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/process.hpp"

namespace {

using namespace vtr::shell;
namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string templ = (fs::temp_directory_path() / "vtr-instance-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

// A local peer that sends "VTR1" and then trickles its message a byte at a
// time; the count that the bytes spell (0x01010101) never lets it end. It
// notices when the server drops it.
class SlowPeer {
public:
    SlowPeer(const fs::path& socket, std::chrono::milliseconds interval) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::send(fd_, "VTR1", 4, MSG_NOSIGNAL) == 4;
        thread_ = std::thread([this, interval] {
            while (!stop_) {
                std::this_thread::sleep_for(interval);
                char c = 0;
                if (::recv(fd_, &c, 1, MSG_DONTWAIT) == 0 || ::send(fd_, "\x01", 1, MSG_NOSIGNAL) != 1) {
                    dropped_ = true;
                    return;
                }
            }
        });
    }
    ~SlowPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool dropped() const { return dropped_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropped_{false};
    std::thread thread_;
};

TEST(SecondStartMessage, RoundTripsAnyBytes) {
    SecondStart start{{"/usr/bin/vantiro", "x.vantiro", "", std::string("\xff\x00z", 3)}, "/home/u"};
    auto decoded = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, start);
}

TEST(SecondStartMessage, RefusesMalformedMessages) {
    const std::string good = encode_second_start({{"a", "b"}, "/"});
    EXPECT_FALSE(decode_second_start(""));
    EXPECT_FALSE(decode_second_start("VTR2" + good.substr(4)));
    EXPECT_FALSE(decode_second_start(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(decode_second_start(good + "x"));
    std::string huge_count = good;
    huge_count[4] = '\x7f';
    EXPECT_FALSE(decode_second_start(huge_count));
}

TEST(SingleInstance, SecondStartReachesTheFirst) {
    TempFolder folder;
    auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->server);
    EXPECT_FALSE(first->handed_over);

    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondStart> received;
    first->server->start([&](SecondStart s) {
        std::lock_guard lock(m);
        received.push_back(std::move(s));
        cv.notify_all();
    });

    const SecondStart second_start{{"vantiro", "x.vantiro"}, "/work"};
    auto second = claim_instance(folder.path, second_start);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->server);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), second_start);
}

TEST(SingleInstance, SlowPeersHoldUpNoSecondStart) {
    struct Case {
        const char* what;
        int slow_peers;
        InstanceLimits limits;
    };
    const Case cases[] = {
        {"one slow peer beside the real starts", 1, {}},
        {"more slow peers than are served at once",
         3,
         {.message_time = std::chrono::milliseconds(300), .max_peers = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
        ASSERT_TRUE(first && first->server);
        std::atomic<int> received{0};
        first->server->start([&](SecondStart) { ++received; }, c.limits);

        std::vector<std::unique_ptr<SlowPeer>> slow;
        for (int i = 0; i < c.slow_peers; ++i) {
            slow.push_back(std::make_unique<SlowPeer>(folder.path / "instance.sock", std::chrono::milliseconds(100)));
            ASSERT_TRUE(slow.back()->connected());
        }
        for (int i = 0; i < 2; ++i) {
            auto second = claim_instance(folder.path, {{"vantiro", "x.vantiro"}, "/"});
            ASSERT_TRUE(second) << "start " << i << ": " << second.error().text();
            EXPECT_TRUE(second->handed_over);
        }
        // The answer to a start may reach it before its handler has run.
        for (int i = 0; i < 500 && received.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(received.load(), 2);
    }
}

TEST(SingleInstance, APeerIsDroppedWhenItsWholeMessageTakesTooLong) {
    TempFolder folder;
    auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(first && first->server);
    std::atomic<int> received{0};
    first->server->start([&](SecondStart) { ++received; },
                         InstanceLimits{.message_time = std::chrono::milliseconds(200)});

    SlowPeer slow(folder.path / "instance.sock", std::chrono::milliseconds(50));
    ASSERT_TRUE(slow.connected());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!slow.dropped() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(slow.dropped()) << "a byte now and then must not keep the peer for ever";
    EXPECT_EQ(received.load(), 0);
}

TEST(SingleInstance, TheLockPassesOnWhenTheFirstEnds) {
    TempFolder folder;
    {
        auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
        ASSERT_TRUE(first && first->server);
    }
    auto next = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(next->server) << "a stale socket file does not block the next first start";
}

TEST(SingleInstance, ASecondStartGivesUpWhenNobodyListens) {
    TempFolder folder;
    auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(first && first->server);
    fs::remove(folder.path / "instance.sock");
    auto second = claim_instance(folder.path, {{"vantiro"}, "/"}, std::chrono::milliseconds(200));
    EXPECT_FALSE(second);
}

TEST(SingleInstance, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempFolder folder;
    auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(first && first->server);
    std::atomic<int> received{0};
    first->server->start([&](SecondStart) { ++received; });
    // Open the folder and socket to everybody so that only the peer check stands.
    ::chmod(folder.path.c_str(), 0755);
    ::chmod((folder.path / "instance.sock").c_str(), 0777);
    ::chmod((folder.path / "instance.lock").c_str(), 0666);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto claim = claim_instance(folder.path, {{"vantiro", "x.vantiro"}, "/"}, std::chrono::milliseconds(500));
        if (claim) ::_exit(0);
        ::_exit(claim.error().message() == "the running instance did not take the start over" ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the other user's start must not be taken over";
    EXPECT_EQ(received.load(), 0);
}

TEST(SingleInstance, ARestartedProgramFindsTheLockFreeAndNoInheritedFiles) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock(1) is not installed";
    TempFolder folder;
    auto first = claim_instance(folder.path, {{"vantiro"}, "/"});
    ASSERT_TRUE(first && first->server);
    first->server->start([](SecondStart) {});
    const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
    ASSERT_GE(leaked, 3);

    first->server->release();
    const std::string lock = (folder.path / "instance.lock").string();
    const std::string check =
        "test ! -e /proc/self/fd/" + std::to_string(leaked) + " && exec flock -n " + lock + " true";
    auto child = spawn_program("/bin/sh", {"sh", "-c", check});
    ASSERT_TRUE(child) << child.error().text();
    int status = 0;
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    ::close(leaked);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(folder.path / "instance.sock"));
}

TEST(InstanceFolder, IsPrivateUnderTheRuntimeFolder) {
    TempFolder runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    fs::create_directory(runtime.path / "vantiro");
    ::chmod((runtime.path / "vantiro").c_str(), 0755);
    auto folder = instance_folder();
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, runtime.path / "vantiro");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove(runtime.path / "vantiro");
    fs::create_directory_symlink("/tmp", runtime.path / "vantiro");
    EXPECT_FALSE(instance_folder()) << "a symbolic link is not the program's own folder";

    if (old) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(ProcessArguments, AutomationSwitchAfterTheProgramPath) {
    EXPECT_TRUE(automation_requested({"vantiro", "--automation"}));
    EXPECT_TRUE(automation_requested({"vantiro", "x.vantiro", "--automation"}));
    EXPECT_FALSE(automation_requested({"--automation"}));
    EXPECT_FALSE(automation_requested({"vantiro", "--Automation"}));
    auto exe = own_executable();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
