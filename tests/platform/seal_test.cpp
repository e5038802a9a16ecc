#include "platform/seal.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vtr::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

void write_file(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch folder (mode 0755, so that another user can reach the key folder's
// door) with a machine id and a key folder that does not exist yet.
class SealTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vtr-seal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
        write_file(base_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
        config_.key_dir = base_ / "state" / "seal";
        config_.machine_id_path = base_ / "machine-id";
        config_.uid = 1000;
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path key_file() const { return config_.key_dir / "key"; }

    fs::path base_;
    SealConfig config_;
};

TEST_F(SealTest, RoundTrip) {
    for (std::string_view text : {"", "[]", "Kraftwerk Süd – Passwort geheim"}) {
        auto blob = seal(bytes(text), config_);
        ASSERT_TRUE(blob.ok()) << blob.error().text();
        auto plain = unseal(*blob, config_);
        ASSERT_TRUE(plain.ok()) << plain.error().text();
        EXPECT_EQ(*plain, bytes(text));
    }
    // A fresh nonce every time.
    EXPECT_NE(*seal(bytes("x"), config_), *seal(bytes("x"), config_));
}

TEST_F(SealTest, KeyFileIsPrivateAndKept) {
    ASSERT_TRUE(seal(bytes("a"), config_).ok());
    struct stat st {};
    ASSERT_EQ(::stat(config_.key_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    const std::string key = read_file(key_file());
    ASSERT_TRUE(seal(bytes("b"), config_).ok());
    EXPECT_EQ(read_file(key_file()), key);
    // Only the key is left in the folder, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_.key_dir), fs::directory_iterator()), 1);
}

TEST_F(SealTest, DamagedKeyIsNeverReplaced) {
    ASSERT_TRUE(seal(bytes("a"), config_).ok());
    write_file(key_file(), "short");
    auto blob = seal(bytes("b"), config_);
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().text(), "seal key file is damaged");
    EXPECT_EQ(read_file(key_file()), "short");
}

TEST_F(SealTest, BrokenBlobsFail) {
    const auto good = *seal(bytes("plant list"), config_);
    auto changed = [&](std::size_t at) {
        auto b = good;
        b[at] ^= 0x01;
        return b;
    };
    auto cut = [&](std::size_t len) { return std::vector(good.begin(), good.begin() + len); };
    auto longer = good;
    longer.push_back(0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "sealed data too short"},
        {"header only", cut(4), "sealed data too short"},
        {"no room for a tag", cut(4 + 24 + 15), "sealed data too short"},
        {"magic", changed(0), "not sealed data"},
        {"version 7",
         [&] {
             auto b = good;
             b[3] = 7;
             return b;
         }(),
         "unknown format version 7"},
        {"nonce", changed(4), "authentication failed"},
        {"cipher text", changed(4 + 24), "authentication failed"},
        {"tag", changed(good.size() - 1), "authentication failed"},
        {"last byte missing", cut(good.size() - 1), "authentication failed"},
        {"byte appended", longer, "authentication failed"},
    };
    for (const auto& c : cases) {
        auto r = unseal(c.blob, config_);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
}

TEST_F(SealTest, BoundToMachineUserAndEntropy) {
    const auto blob = *seal(bytes("plant list"), config_);
    auto other_uid = config_;
    other_uid.uid = 1001;
    auto other_entropy = config_;
    other_entropy.entropy[0] ^= 1;
    auto other_machine = config_;
    other_machine.machine_id_path = base_ / "machine-id-2";
    write_file(other_machine.machine_id_path, "fedcba9876543210fedcba9876543210\n");
    auto no_machine = config_;
    no_machine.machine_id_path = base_ / "missing";
    auto empty_machine = config_;
    empty_machine.machine_id_path = base_ / "empty";
    write_file(empty_machine.machine_id_path, "\n");

    EXPECT_EQ(unseal(blob, other_uid).error().text(), "authentication failed");
    EXPECT_EQ(unseal(blob, other_entropy).error().text(), "authentication failed");
    EXPECT_EQ(unseal(blob, other_machine).error().text(), "authentication failed");
    EXPECT_EQ(unseal(blob, no_machine).error().text(), "machine id: No such file or directory (os error 2)");
    EXPECT_EQ(unseal(blob, empty_machine).error().text(),
              "machine id: " + empty_machine.machine_id_path.string() + " is empty");
    EXPECT_TRUE(unseal(blob, config_).ok());
}

TEST_F(SealTest, UnsealWithoutKeyFailsAndCreatesNothing) {
    auto elsewhere = config_;
    elsewhere.key_dir = base_ / "other" / "seal";
    const auto blob = *seal(bytes("x"), elsewhere);

    auto r = unseal(blob, config_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(base_ / "state"));
}

// Runs `body` in a child process; returns what it wrote to the pipe, and its
// exit status through `status`.
template <typename F>
std::string in_child(F body, int& status) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    ::waitpid(pid, &status, 0);
    return out;
}

TEST_F(SealTest, AnotherUserCannotReadTheKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user (uid 65534)";
    // Everything but the key folder is open to the other user, whatever the umask.
    fs::create_directories(config_.key_dir.parent_path());
    fs::permissions(config_.key_dir.parent_path(), fs::perms(0755));
    fs::permissions(config_.machine_id_path, fs::perms(0644));
    const auto blob = *seal(bytes("plant list"), config_);
    auto other = config_;
    other.uid = 65534;

    int status = 0;
    const std::string out = in_child(
        [&]() -> std::string {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return "cannot switch user";
            }
            // The refusal must come from the key folder, not from the way to it.
            struct stat st {};
            if (::stat(config_.key_dir.c_str(), &st) != 0) return "skip";
            auto opened = unseal(blob, other);
            auto sealed = seal(bytes("y"), other);
            return (opened ? std::string("opened") : opened.error().text()) + "|" +
                   (sealed ? std::string("sealed") : sealed.error().text());
        },
        status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (out == "skip") GTEST_SKIP() << base_ << " cannot be reached by uid 65534 (TMPDIR closed?)";
    EXPECT_EQ(out, "Permission denied (os error 13)|Permission denied (os error 13)");
    EXPECT_EQ(read_file(key_file()).size(), 32u);
}

TEST_F(SealTest, ConcurrentFirstSealsMakeOneKey) {
    constexpr int kRounds = 10;
    constexpr int kProcesses = 4;
    for (int round = 0; round < kRounds; ++round) {
        auto config = config_;
        config.key_dir = base_ / ("round-" + std::to_string(round)) / "seal";
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
                auto blob = seal(bytes("x"), config);
                if (!blob) ::_exit(1);
                std::ofstream(config.key_dir.parent_path() / ("blob-" + std::to_string(i)), std::ios::binary)
                    .write(reinterpret_cast<const char*>(blob->data()), blob->size());
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int i = 0; i < kProcesses; ++i) {
            const std::string blob = read_file(config.key_dir.parent_path() / ("blob-" + std::to_string(i)));
            EXPECT_TRUE(unseal(bytes(blob), config).ok()) << "round " << round << " blob " << i;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(config.key_dir), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace vtr::platform
