#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "lib/transfer_fixture.hpp"
#include "transfer/export_file.hpp"
#include "transfer/export_fixture.hpp"
#include "transfer/files.hpp"

namespace vtr::transfer {
namespace {

using testing::plant;
using testing::record;
using testing::TransferCommandsTest;
namespace fs = std::filesystem;

const std::string kWrongPassword = "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(TransferCommandsTest, ExportWritesTheSelectedPlantsInListOrder) {
    plants::Plant a = plant("a", "Alpha"), b = plant("b", "Beta"), c = plant("c", "Gamma");
    a.vnc_password = "vnc-a";
    a.cameras = {testing::camera("cam", "Tor", "cam-pw")};
    store({a, b, c});

    auto answer = export_plants(R"({"ids":["c","a","a","unknown"],"includePasswords":false,)"
                                R"("password":"Passwort!","path":")" +
                                path("export.json") + R"("})");
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "2");
    EXPECT_FALSE(fs::exists(dir / "export.json"));
    struct stat st {};
    ASSERT_EQ(::stat(path("export.vantiro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto opened = open_export_file(bytes_of(read_text(path("export.vantiro"))), "Passwort!");
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->size(), 2u);
    EXPECT_EQ((*opened)[0], to_exported_plant(a, false));
    EXPECT_EQ((*opened)[1], to_exported_plant(c, false));
    EXPECT_FALSE((*opened)[0].vnc_password);

    answer = export_plants(R"({"ids":["a"],"includePasswords":true,"password":"Passwort!","path":")" +
                           path("mit.VANTIRO") + R"("})");
    ASSERT_TRUE(answer.ok) << answer.body;
    opened = open_export_file(bytes_of(read_text(path("mit.VANTIRO"))), "Passwort!");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)[0].vnc_password, "vnc-a");
    EXPECT_EQ((*opened)[0].cameras.at(0).password, "cam-pw");
}

TEST_F(TransferCommandsTest, ExportRefusesBeforeWriting) {
    store({plant("a", "Alpha")});
    struct Case {
        std::string args;
        std::string expected;
    };
    const std::string target = R"(,"path":")" + path("out") + R"("})";
    const Case cases[] = {
        {R"({"includePasswords":false,"password":"Passwort!")" + target,
         "command export_plants missing required key ids"},
        {R"({"ids":"a","includePasswords":false,"password":"Passwort!")" + target,
         "invalid args `ids` for command `export_plants`: invalid type: string \"a\", expected a sequence"},
        {R"({"ids":["a"],"includePasswords":"ja","password":"Passwort!")" + target,
         "invalid args `includePasswords` for command `export_plants`: invalid type: string \"ja\", expected a "
         "boolean"},
        {R"({"ids":["a"],"includePasswords":false,"password":"Passwort!"})",
         "command export_plants missing required key path"},
        {R"({"ids":["x"],"includePasswords":false,"password":"kurz")" + target,
         "Das Export-Passwort muss mindestens 8 Zeichen lang sein."},
        {R"({"ids":["x"],"includePasswords":false,"password":"Passwort!")" + target,
         "Keine Kraftwerke zum Exportieren ausgewählt."},
        {R"({"ids":["a"],"includePasswords":false,"password":"Passwort!","path":")" + path("missing/out") + R"("})",
         "Datei konnte nicht gespeichert werden: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        try {
            auto answer = export_plants(c.args);
            EXPECT_FALSE(answer.ok) << c.args;
            EXPECT_EQ(answer.body, c.expected);
        } catch (const lib::ArgError& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
    sealer->fail_unseal = true;
    auto answer = export_plants(R"({"ids":["x"],"includePasswords":false,"password":"kurz")" + target);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.body.starts_with(plants::kLoadUnsealFailed)) << answer.body;
    EXPECT_FALSE(fs::exists(dir / "out.vantiro"));
}

TEST_F(TransferCommandsTest, ImportOpenAnswersAPreviewAndKeepsThePlants) {
    store({plant("a", "Alpha")});
    ExportedPlant conflict = record("  ALPHA ");
    ExportedPlant broken = record("Defekt");
    broken.vnc_host = "host.local";
    ExportedPlant camera_password = record("Neu");
    camera_password.cameras = {testing::camera("c", "Tor", "")};
    camera_password.visus = {testing::visu("v1", "Kessel", std::nullopt), testing::visu("v2", "Turbine", std::nullopt)};
    ExportedPlant twin = record("Neu");
    twin.vnc_port = 0;
    const std::vector<ExportedPlant> records{conflict, broken, camera_password, twin};
    // Any extension: import does not look at it.
    write_text(path("import.txt"), testing::small_file("Passwort!", records).text());

    auto answer = import_open(R"({"path":")" + path("import.txt") + R"(","password":"Passwort!"})");
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body,
              R"([{"index":0,"name":"  ALPHA ","vncHost":"10.8.0.10","vncPort":5900,"hasPassword":false,)"
              R"("cameras":0,"visus":0,"conflict":true,"error":null},)"
              R"({"index":1,"name":"Defekt","vncHost":"host.local","vncPort":5900,"hasPassword":false,)"
              R"("cameras":0,"visus":0,"conflict":false,"error":"'host.local' ist keine gültige IP-Adresse"},)"
              R"({"index":2,"name":"Neu","vncHost":"10.8.0.10","vncPort":5900,"hasPassword":true,)"
              R"("cameras":1,"visus":2,"conflict":false,"error":null},)"
              R"({"index":3,"name":"Neu","vncHost":"10.8.0.10","vncPort":0,"hasPassword":false,)"
              R"("cameras":0,"visus":0,"conflict":false,"error":null}])");
    auto pending = state->pending_import.take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, records);
}

TEST_F(TransferCommandsTest, ImportOpenFailuresKeepThePendingImport) {
    const std::vector<ExportedPlant> earlier{record("Vorher")};
    state->pending_import.replace(earlier);
    write_text(path("good.vantiro"), testing::small_file("Passwort!", {record("Neu")}).text());
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    { std::ofstream big(path("big.vantiro")); }
    fs::resize_file(dir / "big.vantiro", kMaxImportFileSize + 1);

    struct Case {
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing-here", "Datei kann nicht gelesen werden: No such file or directory (os error 2)"},
        {"folder", "Datei kann nicht gelesen werden: Is a directory (os error 21)"},
        {"fifo", "Datei kann nicht gelesen werden: keine gewöhnliche Datei"},
        {"/dev/zero", "Datei kann nicht gelesen werden: keine gewöhnliche Datei"},
        {"big.vantiro", "Datei kann nicht gelesen werden: Datei ist zu groß für eine Exportdatei (höchstens 16 MiB)"},
        {"plants.dat", "Die Datei ist keine gültige Vantiro-Exportdatei.: expected value at line 1 column 1"},
    };
    store({plant("a", "Alpha")});
    for (const auto& c : cases) {
        // A FIFO without a writer would block a plain open for ever.
        auto answer = std::async(std::launch::async, [&] {
            return import_open(R"({"path":")" + path(c.file) + R"(","password":"Passwort!"})");
        });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.file;
        auto a = answer.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, c.expected);
    }
    auto wrong = import_open(R"({"path":")" + path("good.vantiro") + R"(","password":"Passwort?"})");
    EXPECT_EQ(wrong.body, kWrongPassword);
    sealer->fail_unseal = true;
    auto unreadable = import_open(R"({"path":")" + path("good.vantiro") + R"(","password":"Passwort!"})");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_TRUE(unreadable.body.starts_with(plants::kLoadUnsealFailed)) << unreadable.body;
    sealer->fail_unseal = false;
    EXPECT_EQ(state->pending_import.with([](auto& p) { return p; }), earlier);

    // A successful open replaces the pending import, also with an empty list.
    write_text(path("empty.vantiro"), testing::small_file("Passwort!", {}).text());
    auto empty = import_open(R"({"path":")" + path("empty.vantiro") + R"(","password":"Passwort!"})");
    ASSERT_TRUE(empty.ok) << empty.body;
    EXPECT_EQ(empty.body, "[]");
    EXPECT_EQ(state->pending_import.with([](auto& p) { return p; }), std::optional<PendingImport>(PendingImport{}));
}

TEST_F(TransferCommandsTest, ExportedFileImportsAgain) {
    plants::Plant a = plant("a", "Alpha");
    a.visus = {testing::visu("v", "Kessel", "visu-pw")};
    store({a});
    ASSERT_TRUE(export_plants(R"({"ids":["a"],"includePasswords":true,"password":"Passwort!","path":")" + path("rund") +
                              R"("})")
                    .ok);
    store({});
    auto preview = import_open(R"({"path":")" + path("rund.vantiro") + R"(","password":"Passwort!"})");
    ASSERT_TRUE(preview.ok) << preview.body;
    auto applied = import_apply(R"({"choices":[{"index":0,"action":"keep"}]})");
    ASSERT_TRUE(applied.ok) << applied.body;
    auto list = stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_NE(list[0].id, "a");
    EXPECT_EQ(list[0].visus.at(0).password, "visu-pw");
    EXPECT_NE(list[0].visus.at(0).id, "v");
}

}  // namespace
}  // namespace vtr::transfer
