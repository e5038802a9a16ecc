#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "log/log.hpp"
#include "plants/fake_sealer.hpp"
#include "plants/store.hpp"

namespace vtr::plants {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vtr-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        store = PlantStore{dir / "app" / "plants.dat", dir / "app" / "plants.json", sealer};
        ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        log::sinks()->add_sink(ring);
    }
    void TearDown() override {
        log::sinks()->remove_sink(ring);
        fs::remove_all(dir);
    }
    std::vector<std::string> logged() { return ring->last_formatted(); }
    void write_legacy(const std::string& s) {
        fs::create_directories(store.legacy_path.parent_path());
        write_file(store.legacy_path, s);
    }

    fs::path dir;
    std::shared_ptr<testing::FakeSealer> sealer = std::make_shared<testing::FakeSealer>();
    PlantStore store;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
};

const char* kLegacy = R"([
  {"id": "a", "name": "Alpha", "wgConfig": "w", "vncHost": "10.0.0.1", "vncPort": 5900}
])";

Plant plant(std::string id) { return Plant{id, "N" + id, "w", "10.0.0.1", 5900, "pw", std::nullopt, {}, {}}; }

TEST_F(StoreTest, NoFilesGiveAnEmptyListAndCreateNothing) {
    auto r = load_plants(store);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StoreTest, SaveAndLoadRoundTrip) {
    ASSERT_TRUE(save_plants(store, {}).ok());
    EXPECT_EQ(read_file(store.sealed_path), "SEALED:[]");
    std::vector<Plant> list{plant("b"), plant("a")};
    list[0].cameras.push_back(Camera{"c", "C", CameraVendor::Axis, "1.2.3.4", 80, "u", "secret", true, std::nullopt});
    ASSERT_TRUE(save_plants(store, list).ok());
    auto r = load_plants(store);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), list);
    EXPECT_FALSE(fs::exists(dir / "app" / "plants.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(store.sealed_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, LoadFailures) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"unseal fails", [&] { write_file(store.sealed_path, "garbage"); },
         "Kraftwerksliste kann nicht entschlüsselt werden (anderer Benutzer oder PC?): unseal: authentication failed"},
        {"not an array", [&] { write_file(store.sealed_path, "SEALED:{}"); },
         "Kraftwerksliste ist beschädigt: invalid type: map, expected a sequence at line 1 column 2"},
        {"byte-order mark", [&] { write_file(store.sealed_path, "SEALED:\xEF\xBB\xBF[]"); },
         "Kraftwerksliste ist beschädigt: expected value at line 1 column 1"},
        {"sealed file is a folder", [&] { fs::create_directories(store.sealed_path); },
         "Kraftwerksliste nicht lesbar: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(store.sealed_path.parent_path());
        write_file(store.legacy_path, kLegacy);  // never consulted while plants.dat exists
        c.prepare();
        auto r = load_plants(store);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.expected) << c.name;
        EXPECT_EQ(read_file(store.legacy_path), kLegacy) << c.name;
    }
}

// The load runs on a thread of its own so that a load that blocks fails the
// test instead of hanging it; a FIFO is then opened for writing and closed,
// which lets the blocked reader go on.
std::optional<Result<std::vector<Plant>>> load_within(const PlantStore& store, const fs::path& fifo) {
    auto done = std::make_shared<std::promise<Result<std::vector<Plant>>>>();
    auto answer = done->get_future();
    std::thread([store, done] {
        try {
            done->set_value(load_plants(store));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return answer.get();
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    answer.wait();
    return std::nullopt;
}

TEST_F(StoreTest, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // returns the FIFO to release, if any
        std::string expected;
    };
    const Case cases[] = {
        {"sealed file is a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo(store.sealed_path.c_str(), 0600), 0);
             return store.sealed_path;
         },
         "Kraftwerksliste nicht lesbar: not a regular file"},
        {"old file is a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo(store.legacy_path.c_str(), 0600), 0);
             return store.legacy_path;
         },
         "Kraftwerksliste nicht lesbar: not a regular file"},
        {"sealed file links to /dev/zero",
         [&] {
             fs::create_symlink("/dev/zero", store.sealed_path);
             return fs::path();
         },
         "Kraftwerksliste nicht lesbar: not a regular file"},
        {"sealed file beyond the bound",
         [&] {
             write_file(store.sealed_path, "SEALED:[]");
             fs::resize_file(store.sealed_path, kMaxPlantFileSize + 1);
             return fs::path();
         },
         "Kraftwerksliste nicht lesbar: larger than 64 MiB"},
        {"old file beyond the bound",
         [&] {
             write_file(store.legacy_path, "[]");
             fs::resize_file(store.legacy_path, kMaxPlantFileSize + 1);
             return fs::path();
         },
         "Kraftwerksliste nicht lesbar: larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(store.sealed_path.parent_path());
        fs::path fifo = c.prepare();
        auto r = load_within(store, fifo);
        if (!r) {
            ADD_FAILURE() << "the load blocked";
            continue;
        }
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().text(), c.expected);
        EXPECT_FALSE(fs::exists(dir / "app" / "plants.tmp"));
    }
    // The normal paths are unchanged: an ordinary file is read as before.
    fs::remove_all(dir);
    ASSERT_TRUE(save_plants(store, {plant("a")}).ok());
    auto r = load_plants(store);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->at(0).id, "a");
}

// A left-over "plants.tmp" that is a FIFO or a link neither blocks the save
// nor sends the list elsewhere: it is replaced by a new file.
TEST_F(StoreTest, ALeftOverTemporaryFileIsReplacedNotOpened) {
    const fs::path tmp = dir / "app" / "plants.tmp";
    const fs::path elsewhere = dir / "elsewhere";
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        fs::remove_all(dir);
        fs::create_directories(tmp.parent_path());
        if (fifo) {
            ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
        } else {
            write_file(elsewhere, "untouched");
            fs::create_symlink(elsewhere, tmp);
        }
        auto saved = std::async(std::launch::async, [&] { return save_plants(store, {plant("a")}); });
        if (saved.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            int fd = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            saved.wait();
            if (fd >= 0) ::close(fd);
            FAIL() << "the save blocked";
        }
        auto r = saved.get();
        ASSERT_TRUE(r.ok()) << r.error().text();
        auto loaded = load_plants(store);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        EXPECT_EQ(loaded->at(0).id, "a");
        if (!fifo) {
            EXPECT_EQ(read_file(elsewhere), "untouched");
        }
    }
}

TEST_F(StoreTest, AnUnreadableFolderIsAnErrorNotAnEmptyList) {
    // A path through a regular file cannot be examined: that must never pass for "no plant file".
    fs::create_directories(dir);
    write_file(dir / "app", "not a folder");
    auto r = load_plants(store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Kraftwerksliste nicht lesbar");
}

TEST_F(StoreTest, MigrationSealsTheOldListAndWipesItOnce) {
    write_legacy(kLegacy);
    auto r = load_plants(store);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).name, "Alpha");
    EXPECT_FALSE(fs::exists(store.legacy_path));
    EXPECT_EQ(
        read_file(store.sealed_path),
        R"(SEALED:[{"id":"a","name":"Alpha","wgConfig":"w","vncHost":"10.0.0.1","vncPort":5900,"vncPassword":null,"visus":[],"cameras":[]}])");
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Kraftwerksliste auf verschlüsselte Speicherung umgestellt"), std::string::npos);

    auto again = load_plants(store);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), r.value());
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(StoreTest, FailedMigrationsLeaveTheOldFileAlone) {
    struct Case {
        const char* name;
        std::string legacy;
        bool fail_seal;
        std::string expected;
    };
    const Case cases[] = {
        {"latin-1", "[{\"name\":\"K\xF6ln\"}]", false,
         "Kraftwerksliste nicht lesbar: stream did not contain valid UTF-8"},
        {"json error", "[{]", false, "Kraftwerksliste ist beschädigt: key must be a string at line 1 column 3"},
        {"seal fails", kLegacy, true, "Kraftwerksliste kann nicht verschlüsselt werden: seal: no key"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        write_legacy(c.legacy);
        sealer->fail_seal = c.fail_seal;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = load_plants(store);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().text(), c.expected) << c.name;
        }
        EXPECT_EQ(read_file(store.legacy_path), c.legacy) << c.name;
        EXPECT_FALSE(fs::exists(store.sealed_path)) << c.name;
    }
    sealer->fail_seal = false;
}

TEST_F(StoreTest, WipeOverwritesWithZerosBeforeDeleting) {
    fs::create_directories(dir);
    fs::path p = dir / "old.json";
    write_file(p, "secret");
    // Keep a second name for the same inode, so the wiped content stays visible after the delete.
    fs::create_hard_link(p, dir / "witness");
    wipe_and_delete_file(p);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(read_file(dir / "witness"), std::string(6, '\0'));
}

// The wipe must never reach through a link into the file it names: the link
// is deleted and the other file keeps its content.
TEST_F(StoreTest, MigrationThroughALinkDeletesTheLinkAndLeavesItsTarget) {
    fs::create_directories(store.legacy_path.parent_path());
    const fs::path target = dir / "elsewhere.json";
    write_file(target, kLegacy);
    fs::create_symlink(target, store.legacy_path);
    auto r = load_plants(store);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.legacy_path)));
    EXPECT_EQ(read_file(target), kLegacy);
}

TEST_F(StoreTest, FailedRenameKeepsThePreviousList) {
    ASSERT_TRUE(save_plants(store, {plant("a")}).ok());
    fs::create_directories(dir / "app" / "plants.tmp" / "blocker");  // a folder where the temporary file goes
    auto r = save_plants(store, {plant("b")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
    auto loaded = load_plants(store);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->at(0).id, "a");
}

TEST_F(StoreTest, FindPlantTakesTheFirstMatch) {
    auto a1 = plant("a");
    auto a2 = plant("a");
    a2.name = "second";
    ASSERT_TRUE(save_plants(store, {plant("x"), a1, a2}).ok());
    auto found = find_plant(store, "a");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->name, "Na");
    auto missing = find_plant(store, "A");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Kraftwerk nicht gefunden");
    sealer->fail_unseal = true;
    auto broken = find_plant(store, "a");
    EXPECT_EQ(
        broken.error().text(),
        "Kraftwerksliste kann nicht entschlüsselt werden (anderer Benutzer oder PC?): unseal: authentication failed");
    sealer->fail_unseal = false;
}

}  // namespace
}  // namespace vtr::plants
