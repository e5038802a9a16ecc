/*
 * Sends command names and JSON arguments through call() and compares the answers, word for word
 * where the text matters. The fixture builds its state on a directory of its own with a fake
 * sealer and a fake shell. Tests usually change plants through commands and then check the file
 * through stored(), which reads past the command layer and so sees the passwords that answers
 * leave out. The tables after the fixture tests need no state: they cover startup arguments,
 * random hex, error texts and the service command line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/fake_call.hpp"
#include "plants/fake_sealer.hpp"
#include "transfer/files.hpp"

namespace vtr::lib {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::CallResult;

// The breaks are written as backslash and n, because this text is pasted into JSON strings. The
// same form appears in the answers, so the expected bodies can reuse it.
const char* kWg =
    "[Interface]\\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\\nAddress = 10.8.0.2/24\\n"
    "[Peer]\\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\\nEndpoint = 127.0.0.1:51820\\n"
    "AllowedIPs = 10.8.0.0/24\\n";

// Builds the argument of save_plant by joining text. Nothing is escaped, so the values must
// already be valid inside JSON strings. The extra part goes behind vncPort and has to start with a
// comma, as in ,"visus":[].
std::string plant_arg(const std::string& id, const std::string& extra = "", const std::string& name = "Anlage",
                      const std::string& host = "10.8.0.10") {
    return R"({"plant":{"id":")" + id + R"(","name":")" + name + R"(","wgConfig":")" + kWg + R"(","vncHost":")" + host +
           R"(","vncPort":5900)" + extra + "}}";
}

// Gives a test its own plant store. The directory is deliberately not created: its absence later
// proves that a refused command wrote nothing.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes that run side by side out of each other's
        // files.
        dir = fs::temp_directory_path() / ("vtr-cmd-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(dir);
        plants::PlantStore store{dir / "plants.dat", dir / "plants.json", sealer};
        state = std::make_shared<AppState>(store, std::nullopt, app);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Loads the file afresh on every call, so it shows what was really saved and not what a
    // command answered.
    std::vector<plants::Plant> stored() { return plants::load_plants(state->plant_store).value(); }

    fs::path dir;
    // Shared with the store, so a test can switch it to failing after the state has been built.
    std::shared_ptr<testing::FakeSealer> sealer = std::make_shared<testing::FakeSealer>();
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<AppState> state;
};

TEST_F(CommandsTest, NamesMatchExactly) {
    // Covers wrong case, a trailing blank, a mere prefix, a foreign name and the empty name. None
    // of them may be taken, so matching neither trims nor folds case.
    for (const char* name : {"List_plants", "list_plants ", "list", "plugin:event|listen", "Connect", "connect ", ""}) {
        auto r = call(state, name);
        EXPECT_FALSE(r.taken) << name;
    }
    EXPECT_TRUE(call(state, "list_plants").taken);
}

TEST_F(CommandsTest, ArgumentErrorsUseTheShellsTexts) {
    struct Case {
        const char* command;
        std::string args;
        std::string expected;
    };
    // There are two layers of text. A missing argument is named together with its command; an
    // argument that is present but unreadable gets a prefix followed by the JSON reader's own
    // message. Null counts as a wrong type, not as missing.
    const Case cases[] = {
        {"delete_plant", "{}", "command delete_plant missing required key id"},
        {"delete_plant", R"({"id":5})",
         "invalid args `id` for command `delete_plant`: invalid type: integer `5`, expected a string"},
        {"delete_plant", R"({"id":null})",
         "invalid args `id` for command `delete_plant`: invalid type: null, expected a string"},
        {"save_plant", "{}", "command save_plant missing required key plant"},
        {"save_plant", R"({"plant":{"id":"x"}})",
         "invalid args `plant` for command `save_plant`: missing field `name`"},
        {"save_plant", R"({"plant":[]})",
         "invalid args `plant` for command `save_plant`: invalid type: sequence, expected struct Plant"},
    };
    for (const auto& c : cases) {
        auto r = call(state, c.command, c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.body, c.expected);
    }
    // Reading the arguments fails before the store is touched.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CommandsTest, SaveListDeleteAnswerTheRedactedList) {
    auto r = call(
        state, "save_plant",
        plant_arg("p1", R"(,"vncPassword":"vpw","visus":[{"id":"v1","name":"V","host":"10.8.0.11","password":"s1"}],)"
                        R"("cameras":[{"id":"c1","name":"C","host":"10.8.0.12","password":"","hasPassword":true}])"));
    ASSERT_TRUE(r.ok) << r.body;
    // Device passwords are answered as a flag only. The flag is worked out from what is stored: c1
    // was sent with an empty password and hasPassword true, and comes back as false. Values left
    // out of the request show their defaults, such as port 5900 for a visu and 80 for a camera.
    const std::string expected =
        std::string(R"([{"id":"p1","name":"Anlage","wgConfig":")") + kWg +
        R"(","vncHost":"10.8.0.10","vncPort":5900,"vncPassword":"vpw",)"
        R"("visus":[{"id":"v1","name":"V","host":"10.8.0.11","port":5900,"hasPassword":true}],)"
        R"("cameras":[{"id":"c1","name":"C","vendor":"other","host":"10.8.0.12","port":80,"username":"","hasPassword":false}]}])";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(call(state, "list_plants").body, expected);

    // The file keeps the passwords and stores every flag as false.
    auto file = stored();
    EXPECT_EQ(file.at(0).visus.at(0).password, "s1");
    EXPECT_FALSE(file[0].visus[0].has_password);
    // The empty password was stored as none at all, not as an empty text.
    EXPECT_FALSE(file[0].cameras.at(0).password);

    auto d = call(state, "delete_plant", R"({"id":"p1"})");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.body, "[]");
}

TEST_F(CommandsTest, PasswordsOfDevicesFollowTheMergeRules) {
    // The first save puts a password on every device, so the second one has something to keep,
    // remove or replace.
    ASSERT_TRUE(
        call(state, "save_plant",
             plant_arg("p", R"(,"vncPassword":"old","visus":[{"id":"a","name":"A","host":"10.8.0.1","password":"pa"},)"
                            R"({"id":"b","name":"B","host":"10.8.0.2","password":"pb"}],)"
                            R"("cameras":[{"id":"c","name":"C","host":"10.8.0.3","password":"pc"}])"))
            .ok);
    // a: null keeps, b: "" removes, c: new text replaces, d: unknown id with null stays without.
    auto r = call(state, "save_plant",
                  plant_arg("p", R"(,"visus":[{"id":"a","name":"A","host":"10.8.0.1","password":null},)"
                                 R"({"id":"b","name":"B","host":"10.8.0.2","password":""}],)"
                                 R"("cameras":[{"id":"c","name":"C","host":"10.8.0.3","password":"new"},)"
                                 R"({"id":"d","name":"D","host":"10.8.0.4","hasPassword":true}])"));
    ASSERT_TRUE(r.ok) << r.body;
    auto p = stored().at(0);
    EXPECT_EQ(p.visus[0].password, "pa");
    EXPECT_FALSE(p.visus[1].password);
    EXPECT_EQ(p.cameras[0].password, "new");
    EXPECT_FALSE(p.cameras[1].password);
    EXPECT_FALSE(p.vnc_password);  // the plant's own password is stored as sent
    // The flags follow the merged result and not the request: a reports true although null was
    // sent, while d reports false although it claimed true.
    EXPECT_NE(r.body.find(R"("id":"a","name":"A","host":"10.8.0.1","port":5900,"hasPassword":true)"),
              std::string::npos);
    EXPECT_NE(
        r.body.find(
            R"("id":"d","name":"D","vendor":"other","host":"10.8.0.4","port":80,"username":"","hasPassword":false)"),
        std::string::npos);
}

TEST_F(CommandsTest, SaveKeepsPlacesAndAppendsNewPlants) {
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(call(state, "save_plant", plant_arg(id)).ok);
    // A known id replaces the plant where it stands, so b stays at index 1 under its new name.
    ASSERT_TRUE(call(state, "save_plant", plant_arg("b", "", "Bravo")).ok);
    // An empty id matches none of the stored plants, so this one is appended: three plants plus
    // one make four.
    ASSERT_TRUE(call(state, "save_plant", plant_arg("", "", "NoId")).ok);
    auto list = stored();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].name, "Bravo");
    EXPECT_EQ(list[3].name, "NoId");
}

TEST_F(CommandsTest, SaveChecksComeFirstAndInOrder) {
    struct Case {
        std::string args;
        std::string expected;
    };
    // Several cases hold more than one mistake, so the answer shows which check runs first: the
    // plant's name, its WireGuard text, its host, then cameras, then visus. With a camera on port
    // 0 and a nameless visu, the camera is reported. Within a device the name is checked before
    // the host. An address with a leading zero, a port or a zone is refused.
    const Case cases[] = {
        {plant_arg("p", "", " "), "Bitte einen Namen für das Kraftwerk angeben"},
        {R"({"plant":{"id":"p","name":" ","wgConfig":"","vncHost":"x","vncPort":1}})",
         "Bitte einen Namen für das Kraftwerk angeben"},
        {R"({"plant":{"id":"p","name":"n","wgConfig":"","vncHost":"x","vncPort":1}})",
         "[Interface] Address fehlt in der WireGuard-Konfiguration"},
        {plant_arg("p", "", "n", "010.0.0.1"), "'010.0.0.1' ist keine gültige IP-Adresse"},
        {plant_arg("p", "", "n", "10.0.0.1:5900"), "'10.0.0.1:5900' ist keine gültige IP-Adresse"},
        {plant_arg(
             "p",
             R"(,"cameras":[{"id":"c","name":"Cam","host":"10.0.0.1","port":0}],"visus":[{"id":"v","name":" ","host":"x"}])"),
         "Kamera „Cam“: ungültiger Port"},
        {plant_arg("p", R"(,"cameras":[{"id":"c","name":" ","host":"nohost"}])"),
         "Bitte jeder Kamera einen Namen geben."},
        {plant_arg("p", R"(,"cameras":[{"id":"c","name":"C","host":"cam.local"}])"),
         "Kamera „C“: 'cam.local' ist keine gültige IP-Adresse"},
        {plant_arg("p", R"(,"visus":[{"id":"v","name":"V","host":"fe80::1%eth0"}])"),
         "Visualisierung „V“: 'fe80::1%eth0' ist keine gültige IP-Adresse"},
        {plant_arg("p", R"(,"visus":[{"id":"v","name":"V","host":"10.0.0.1","port":0}])"),
         "Visualisierung „V“: ungültiger Port"},
    };
    for (const auto& c : cases) {
        auto r = call(state, "save_plant", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.body, c.expected) << c.args;
    }
    EXPECT_FALSE(fs::exists(dir)) << "a refused plant must not touch the plant file";
    // Blanks around name and address pass the checks, but the host is stored exactly as sent,
    // blanks included.
    EXPECT_TRUE(call(state, "save_plant", plant_arg("p", "", " Anlage ", " ::ffff:10.0.0.1 ")).ok);
    EXPECT_EQ(stored().at(0).vnc_host, " ::ffff:10.0.0.1 ");
}

TEST_F(CommandsTest, DeleteRemovesEveryMatchAndSavesAlsoWithoutOne) {
    plants::Plant p{"x", "X", "w", "1.1.1.1", 1, std::nullopt, std::nullopt, {}, {}};
    plants::Plant other = p;
    other.id = "xy";
    // Written directly, because save_plant replaces a plant with the same id and could not produce
    // two of them.
    ASSERT_TRUE(plants::save_plants(state->plant_store, {p, p, other}).ok());
    auto r = call(state, "delete_plant", R"({"id":"x"})");
    ASSERT_TRUE(r.ok);
    // Both plants named x are gone. The id xy stays, so a shared beginning is not a match.
    EXPECT_EQ(stored().size(), 1u);
    ASSERT_TRUE(call(state, "delete_plant", R"({"id":"nope"})").ok);
    EXPECT_EQ(stored().size(), 1u);
}

// All three commands load the list first and stop when that fails. Saving must not start over with
// an empty list, which would overwrite a file that another user or PC could still open.
TEST_F(CommandsTest, LoadErrorsAreAnsweredAsText) {
    fs::create_directories(dir);
    std::ofstream(dir / "plants.dat") << "broken";
    const std::string expected =
        "Kraftwerksliste kann nicht entschlüsselt werden (anderer Benutzer oder PC?): unseal: authentication failed";
    EXPECT_EQ(call(state, "list_plants").body, expected);
    EXPECT_EQ(call(state, "delete_plant", R"({"id":"a"})").body, expected);
    EXPECT_EQ(call(state, "save_plant", plant_arg("a")).body, expected);
    // The refused commands must have left the content byte for byte as it was.
    std::ifstream in(dir / "plants.dat");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "broken");
}

// A save loads the list, changes it and writes it back. If two saves overlapped, both could start
// from the same list and the later write would drop the other's plant.
TEST_F(CommandsTest, ConcurrentSavesLoseNothing) {
    constexpr int kPlants = 24;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kPlants; ++i)
        threads.emplace_back([&, i] {
            if (!call(state, "save_plant", plant_arg("p" + std::to_string(i))).ok) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(stored().size(), static_cast<std::size_t>(kPlants));
}

TEST_F(CommandsTest, AFailingBodyStillAnswersItsCall) {
    // The exception has to become a rejection. If it got lost, call() would wait out its time
    // limit and throw.
    sealer->throw_in_seal = true;
    auto task = call(state, "save_plant", plant_arg("p"));  // runs as a task
    EXPECT_FALSE(task.ok);
    EXPECT_EQ(task.body, "Interner Fehler: seal exploded");
    // The save before it failed, so there is no plant to delete. That this call still reaches the
    // sealer shows that deleting writes the list even without a match.
    auto in_handler = call(state, "delete_plant", R"({"id":"p"})");
    EXPECT_FALSE(in_handler.ok);
    EXPECT_EQ(in_handler.body, "Interner Fehler: seal exploded");
}

TEST_F(CommandsTest, TakeStartupFileAnswersOnceThenNull) {
    // Skips the program path and a.txt and takes the first argument with the export extension,
    // whatever its case: B.Vantiro wins over c.vantiro.
    state->startup_file.replace(find_export_argument({"/usr/bin/vantiro", "a.txt", "B.Vantiro", "c.vantiro"}));
    EXPECT_EQ(call(state, "take_startup_file").body, "\"B.Vantiro\"");
    // Taking the name empties the slot, so a later call does not get the same file again.
    EXPECT_EQ(call(state, "take_startup_file").body, "null");
}

TEST(ExportExtension, Table) {
    struct Case {
        const char* path;
        bool export_file;
    };
    // Only the part behind the last dot of the file name counts. A name that merely starts with
    // the dot has no export extension, and neither has a file inside a directory called
    // dir.vantiro.
    const Case cases[] = {
        {"D:\\Export\\Anlage.vantiro", true},
        {"anlage.VANTIRO", true},
        {"/tmp/x.vAnTiRo", true},
        {".vantiro", false},
        {"anlage.vantiro.bak", false},
        {"anlage", false},
        {"dir.vantiro/anlage", false},
        {"a.vantir", false},
        {"a.", false},
        {"a.vantiró", false},
        {"--automation", false},
    };
    for (const auto& c : cases) {
        auto ext = file_extension(c.path);
        EXPECT_EQ(ext && transfer::has_export_extension(*ext), c.export_file) << c.path;
    }
    // The first argument is the program itself and is not considered, even when it ends in the
    // extension.
    EXPECT_FALSE(find_export_argument({"/opt/x.vantiro"}));
    EXPECT_EQ(find_export_argument({"/opt/x.vantiro", "x.vantiro"}), "x.vantiro");
}

TEST(RandomHex, FormAndVariety) {
    // The argument counts bytes, and a byte takes two digits, so 32 gives 64 characters and 0
    // gives none.
    auto a = random_hex(32), b = random_hex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(random_hex(0), "");
}

TEST(ErrorText, JoinsMessageAndCauses) {
    EXPECT_EQ(error_text(ErrorChain("a")), "a");
    // The context added last is the outermost and comes first in the text.
    EXPECT_EQ(error_text(ErrorChain("inner").context("middle").context("outer")), "outer: middle: inner");
}

}  // namespace
}  // namespace vtr::lib

namespace vtr::lib {
namespace {

TEST(ServiceMode, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        bool service;
        uint16_t port;
        std::string token;
    };
    // The flag counts only directly behind the program name and in exact case. The port is a
    // decimal number up to 65535 with an optional plus sign; anything else, such as 65536, -1 or
    // 80a, becomes 0 without leaving service mode. The token is the argument after the port, and
    // further arguments are ignored.
    const Case cases[] = {
        {{"v", "--vpn-service"}, true, 0, ""},
        {{"v", "--vpn-service", "+8080", "abc", "extra"}, true, 8080, "abc"},
        {{"v", "--vpn-service", "65535", "t"}, true, 65535, "t"},
        {{"v", "--vpn-service", "65536", "t"}, true, 0, "t"},
        {{"v", "--vpn-service", "-1", "t"}, true, 0, "t"},
        {{"v", "--vpn-service", "+", "t"}, true, 0, "t"},
        {{"v", "--vpn-service", "", ""}, true, 0, ""},
        {{"v", "--vpn-service", "80a"}, true, 0, ""},
        {{"v", "--VPN-SERVICE", "80"}, false, 0, ""},
        {{"v", "x.vantiro", "--vpn-service"}, false, 0, ""},
        {{"v"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        auto m = service_mode(c.args);
        // Must stop the test on a mismatch, because the checks below read through m.
        ASSERT_EQ(m.has_value(), c.service) << ::testing::PrintToString(c.args);
        if (!m) continue;
        EXPECT_EQ(m->port, c.port) << ::testing::PrintToString(c.args);
        EXPECT_EQ(m->token, c.token);
    }
}

}  // namespace
}  // namespace vtr::lib
