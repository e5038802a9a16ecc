#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "lib/transfer_fixture.hpp"
#include "plants/store.hpp"

namespace vtr::transfer {
namespace {

using plants::Plant;
using testing::camera;
using testing::plant;
using testing::record;
using testing::TransferCommandsTest;
namespace fs = std::filesystem;
using testing::visu;

std::vector<std::string> names(const std::vector<Plant>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

TEST_F(TransferCommandsTest, ImportApplyMergesByChoice) {
    Plant alpha = plant("id-alpha", "Alpha");
    alpha.vnc_password = "stored-vnc";
    alpha.vnc_name = "Hauptbild";
    alpha.cameras = {camera("cam-tor", "Tor", "tor-pw"), camera("cam-hof", "Hof", "hof-pw")};
    alpha.visus = {visu("visu-kessel", "Kessel", "kessel-pw"), visu("visu-turbine", "Turbine", std::nullopt)};
    const Plant beta = plant("id-beta", "Beta");

    ExportedPlant invalid = record("Kaputt");
    invalid.vnc_host = "kein.host";
    ExportedPlant with_devices = record(" alpha ");
    with_devices.vnc_password.reset();
    with_devices.cameras = {camera("x1", " TOR", std::nullopt), camera("x2", "Neu", std::nullopt)};
    with_devices.visus = {visu("y1", "kessel", std::nullopt)};
    ExportedPlant empty_password = record("Alpha");
    empty_password.vnc_password = "";
    ExportedPlant main_visu_only = record("Alpha");
    main_visu_only.vnc_name = "Übersicht";

    struct Case {
        const char* what;
        std::vector<Plant> stored;
        std::vector<ExportedPlant> pending;
        std::string choices;
        std::size_t added, replaced, skipped;
        std::vector<std::string> names;
        std::function<void(const std::vector<Plant>&)> check;
    };
    const Case cases[] = {
        {"empty choices skip every plant",
         {alpha},
         {record("Neu"), record("Alpha")},
         "[]",
         0,
         0,
         2,
         {"Alpha"},
         nullptr},
        {"no pending plants", {alpha}, {}, R"([{"index":0,"action":"keep"}])", 0, 0, 0, {"Alpha"}, nullptr},
        {"a plant without a choice and unknown indexes",
         {},
         {record("Eins"), record("Zwei")},
         R"([{"index":1,"action":"keep"},{"index":7,"action":"keep"}])",
         1,
         0,
         1,
         {"Zwei"},
         nullptr},
        {"a choice for a plant that fails the checks",
         {},
         {invalid},
         R"([{"index":0,"action":"keep"}])",
         0,
         0,
         1,
         {},
         nullptr},
        {"the first of two choices counts",
         {alpha},
         {record("Alpha")},
         R"([{"index":0,"action":"skip"},{"index":0,"action":"replace"}])",
         0,
         0,
         1,
         {"Alpha"},
         nullptr},
        {"replace keeps the stored id and name",
         {beta, alpha},
         {record(" alpha ")},
         R"([{"index":0,"action":"replace"}])",
         0,
         1,
         0,
         {"Beta", "Alpha"},
         [](const std::vector<Plant>& l) { EXPECT_EQ(l[1].id, "id-alpha"); }},
        {"keep numbers the trimmed name",
         {alpha},
         {record(" alpha ")},
         R"([{"index":0,"action":"keep"}])",
         1,
         0,
         0,
         {"Alpha", "alpha (2)"},
         [](const std::vector<Plant>& l) { EXPECT_EQ(l[1].id.size(), 32u); }},
        {"keep skips a number in use, in any letter case",
         {alpha, plant("x", "ALPHA (2)")},
         {record("alpha")},
         R"([[0,"keep"]])",
         1,
         0,
         0,
         {"Alpha", "ALPHA (2)", "alpha (3)"},
         nullptr},
        {"two new plants of one name, both kept",
         {},
         {record(" Neu"), record("neu ")},
         R"([{"index":0,"action":"keep"},{"index":1,"action":{"keep":null}}])",
         2,
         0,
         0,
         {"Neu", "neu (2)"},
         nullptr},
        {"two new plants of one name, both replacing",
         {},
         {record("Neu"), record("NEU")},
         R"([{"index":0,"action":"replace"},{"index":1,"action":"replace"}])",
         1,
         1,
         0,
         {"Neu"},
         [](const std::vector<Plant>& l) { EXPECT_EQ(l[0].vnc_port, 5900); }},
        {"replace carries the stored passwords over",
         {alpha},
         {with_devices},
         R"([{"index":0,"action":"replace"}])",
         0,
         1,
         0,
         {"Alpha"},
         [](const std::vector<Plant>& l) {
             const Plant& p = l[0];
             EXPECT_EQ(p.vnc_password, "stored-vnc");
             ASSERT_EQ(p.cameras.size(), 2u);  // the stored "Hof" is gone
             EXPECT_EQ(p.cameras[0].name, " TOR");
             EXPECT_EQ(p.cameras[0].password, "tor-pw");
             EXPECT_NE(p.cameras[0].id, "cam-tor");
             EXPECT_NE(p.cameras[0].id, "x1");
             EXPECT_EQ(p.cameras[1].password, std::nullopt);
             ASSERT_EQ(p.visus.size(), 1u);
             EXPECT_EQ(p.visus[0].password, "kessel-pw");
             EXPECT_NE(p.visus[0].id, "y1");
             EXPECT_EQ(p.vnc_name, std::nullopt);
         }},
        {"an empty imported VNC password replaces the stored one; no devices keeps the stored ones",
         {alpha},
         {empty_password},
         R"([{"index":0,"action":"replace"}])",
         0,
         1,
         0,
         {"Alpha"},
         [alpha](const std::vector<Plant>& l) {
             EXPECT_EQ(l[0].vnc_password, "");
             EXPECT_EQ(l[0].cameras, alpha.cameras);
             EXPECT_EQ(l[0].visus, alpha.visus);
             EXPECT_EQ(l[0].vnc_name, "Hauptbild");
         }},
        {"a main visualisation name alone drops the stored visualisations",
         {alpha},
         {main_visu_only},
         R"([{"index":0,"action":"replace"}])",
         0,
         1,
         0,
         {"Alpha"},
         [alpha](const std::vector<Plant>& l) {
             EXPECT_TRUE(l[0].visus.empty());
             EXPECT_EQ(l[0].vnc_name, "Übersicht");
             EXPECT_EQ(l[0].cameras, alpha.cameras);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store(c.stored);
        state->pending_import.replace(c.pending);
        lib::Answer answer = import_apply(R"({"choices":)" + c.choices + "}");
        ASSERT_TRUE(answer.ok) << answer.body;
        EXPECT_FALSE(state->pending_import.take());
        auto j = nlohmann::ordered_json::parse(answer.body);
        EXPECT_EQ(j["added"], c.added);
        EXPECT_EQ(j["replaced"], c.replaced);
        EXPECT_EQ(j["skipped"], c.skipped);
        EXPECT_EQ(j["added"].get<std::size_t>() + j["replaced"].get<std::size_t>() + j["skipped"].get<std::size_t>(),
                  c.pending.size());
        auto list = stored();
        EXPECT_EQ(names(list), c.names);
        ASSERT_EQ(j["plants"].size(), list.size());
        for (const auto& p : j["plants"])
            for (const auto& cam : p["cameras"]) EXPECT_FALSE(cam.contains("password"));
        if (c.check) c.check(list);
    }
}

TEST_F(TransferCommandsTest, ImportApplyWithoutMergeSavesNothing) {
    store({plant("a", "Alpha")});
    const auto written = fs::last_write_time(dir / "plants.dat");
    for (const char* args : {R"({"choices":null})", "{}"}) {
        state->pending_import.replace(PendingImport{record("Neu")});
        auto answer = import_apply(args);
        ASSERT_TRUE(answer.ok) << answer.body;
        EXPECT_TRUE(answer.body.ends_with(R"(,"added":0,"replaced":0,"skipped":0})")) << answer.body;
        EXPECT_TRUE(answer.body.starts_with(R"({"plants":[{"id":"a","name":"Alpha",)")) << answer.body;
        EXPECT_FALSE(state->pending_import.take());
    }
    // Without a pending import, choices change nothing.
    auto answer = import_apply(R"({"choices":[{"index":0,"action":"keep"}]})");
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(answer.body.ends_with(R"(,"added":0,"replaced":0,"skipped":0})"));
    EXPECT_EQ(fs::last_write_time(dir / "plants.dat"), written);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(TransferCommandsTest, ImportApplyRefusesBadChoicesAndKeepsThePendingImport) {
    const char* prefix = "invalid args `choices` for command `import_apply`: ";
    struct Case {
        const char* choices;
        const char* error;
    };
    const Case cases[] = {
        {R"({"index":0})", "invalid type: map, expected a sequence"},
        {R"([{"index":0}])", "missing field `action`"},
        {R"([{"index":0,"index":1,"action":"keep"}])", "duplicate field `index`"},
        {R"([{"index":0,"action":"drop"}])", "unknown variant `drop`, expected one of `keep`, `replace`, `skip`"},
        {R"([{"index":0,"action":"Keep"}])", "unknown variant `Keep`, expected one of `keep`, `replace`, `skip`"},
        {R"([{"index":-1,"action":"keep"}])", "invalid value: integer `-1`, expected u64"},
        {R"([[0]])", "invalid length 1, expected struct ImportChoice with 2 elements"},
        {R"([[0,"keep",1]])", "invalid length 3, expected fewer elements in array"},
        {R"([5])", "invalid type: integer `5`, expected struct ImportChoice"},
    };
    state->pending_import.replace(PendingImport{record("Neu")});
    for (const auto& c : cases) {
        try {
            import_apply(std::string(R"({"choices":)") + c.choices + "}");
            ADD_FAILURE() << c.choices << " was accepted";
        } catch (const lib::ArgError& e) {
            EXPECT_EQ(e.what(), std::string(prefix) + c.error);
        }
        EXPECT_TRUE(state->pending_import.with([](auto& p) { return p.has_value(); })) << c.choices;
    }
    EXPECT_FALSE(fs::exists(dir / "plants.dat"));
}

TEST_F(TransferCommandsTest, ImportApplyFailuresDiscardThePendingImport) {
    store({plant("a", "Alpha")});
    const std::string before = plants::write_plant_list(stored());

    sealer->fail_seal = true;
    state->pending_import.replace(PendingImport{record("Neu")});
    auto answer = import_apply(R"({"choices":[{"index":0,"action":"keep"}]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.body.starts_with(plants::kSaveSealFailed)) << answer.body;
    EXPECT_FALSE(state->pending_import.take());
    sealer->fail_seal = false;
    EXPECT_EQ(plants::write_plant_list(stored()), before);

    sealer->fail_unseal = true;
    state->pending_import.replace(PendingImport{record("Neu")});
    answer = import_apply(R"({"choices":[{"index":0,"action":"keep"}]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.body.starts_with(plants::kLoadUnsealFailed)) << answer.body;
    EXPECT_FALSE(state->pending_import.take());
}

// save_plant and delete_plant hold the same lock from load to save; a merge
// that ran beside them would lose their change or have its own lost.
TEST_F(TransferCommandsTest, ImportApplyWaitsForThePlantListLock) {
    store({});
    state->pending_import.replace(PendingImport{record("Neu")});
    std::unique_lock held(plants::plant_list_lock());
    auto merge = std::async(std::launch::async, [&] { return import_apply(R"({"choices":[[0,"keep"]]})"); });
    EXPECT_EQ(merge.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    store({plant("a", "Gespeichert")});
    held.unlock();
    auto answer = merge.get();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(names(stored()), (std::vector<std::string>{"Gespeichert", "Neu"}));
}

TEST_F(TransferCommandsTest, ImportApplyNumbersKeptNamesPastEveryTakenOne) {
    struct Case {
        const char* what;
        std::vector<std::string> stored;
        std::vector<std::string> pending;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"letter case beyond ASCII, the search for a base going on where it stopped",
         {"Ä"},
         {"ä", "Ä", " ä "},
         {"Ä", "ä (2)", "Ä (3)", "ä (4)"}},
        {"stored names that carry numbers already",
         {"Werk (2)", "werk"},
         {"Werk", "Werk (2)", "WERK"},
         {"Werk (2)", "werk", "Werk (3)", "Werk (2) (2)", "WERK (4)"}},
        {"gaps are filled in order", {"A", "a (3)"}, {"a", "a", "a"}, {"A", "a (3)", "a (2)", "a (4)", "a (5)"}},
        {"lower-casing, not case folding: ß is not SS",
         {"STRASSE"},
         {"straße", "Strasse"},
         {"STRASSE", "straße", "Strasse (2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Plant> stored_list;
        for (const auto& n : c.stored) stored_list.push_back(plant("id-" + n, n));
        store(stored_list);
        PendingImport pending;
        std::string choices = "[";
        for (std::size_t i = 0; i < c.pending.size(); ++i) {
            pending.push_back(record(c.pending[i]));
            choices += (i ? "," : "") + std::string("[") + std::to_string(i) + R"(,"keep"])";
        }
        state->pending_import.replace(std::move(pending));
        auto answer = import_apply(R"({"choices":)" + choices + "]}");
        ASSERT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(names(stored()), c.names);
    }
}

// The page keeps every plant of a file by default: one name many times over
// must not cost the square of the list in name comparisons.
TEST_F(TransferCommandsTest, ImportApplyKeepsSixteenHundredPlantsOfOneName) {
    constexpr std::size_t kPlants = 1600;
    store({});
    state->pending_import.replace(PendingImport(kPlants, record("Werk")));
    std::string choices = "[";
    for (std::size_t i = 0; i < kPlants; ++i)
        choices += (i ? "," : "") + std::string("[") + std::to_string(i) + R"(,"keep"])";
    const auto start = std::chrono::steady_clock::now();
    auto answer = import_apply(R"({"choices":)" + choices + "]}");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_LT(took, std::chrono::seconds(10));
    auto list = stored();
    ASSERT_EQ(list.size(), kPlants);
    EXPECT_EQ(list[0].name, "Werk");
    for (std::size_t i = 1; i < kPlants; ++i) ASSERT_EQ(list[i].name, "Werk (" + std::to_string(i + 1) + ")");
}

// The merge and the save wait on the plant file; the thread that delivered
// the call (the window's) does not wait with them. The pending import is
// taken at once, in the order of the calls.
TEST_F(TransferCommandsTest, ImportApplyAnswersLaterWithoutHoldingTheDeliveringThread) {
    store({});
    state->pending_import.replace(PendingImport{record("Neu")});
    std::unique_lock held(plants::plant_list_lock());
    auto done = std::make_shared<std::promise<vtr::testing::CallResult>>();
    auto answered = done->get_future();
    auto dispatched = std::async(std::launch::async, [&] {
        std::unique_ptr<lib::CommandCall> c =
            std::make_unique<vtr::testing::FakeCall>("import_apply", R"({"choices":[[0,"keep"]]})", done);
        return lib::dispatch_command(state, c);
    });
    const bool returned = dispatched.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the dispatcher waited for the plant file";
    EXPECT_FALSE(state->pending_import.with([](auto& p) { return p.has_value(); }));
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held.unlock();
    EXPECT_TRUE(dispatched.get());
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = answered.get();
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(,"added":1,"replaced":0,"skipped":0})")) << r.body;
    EXPECT_EQ(names(stored()), (std::vector<std::string>{"Neu"}));

    // A refused argument is answered at once and leaves the pending import.
    state->pending_import.replace(PendingImport{record("Neu")});
    auto refused = vtr::testing::call(state, "import_apply", R"({"choices":[[0]]})");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(state->pending_import.with([](auto& p) { return p.has_value(); }));
}

}  // namespace
}  // namespace vtr::transfer
