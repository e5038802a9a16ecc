// Export and import through the command layer, as the front end calls them.
#include "lib/transfer_fixture.hpp"

namespace vtr::transfer::testing {
namespace {

using vtr::testing::call;

plants::Plant plant(const std::string& id, const std::string& name) {
    plants::Plant p{id, name, kWgConfig, "10.8.0.10", 5900, "vnc-pw", std::nullopt, {}, {}};
    p.cameras.push_back(plants::Camera{"c1", "Tor", plants::CameraVendor::Axis, "10.8.0.20", 80, "admin", "cam-pw",
                                       false, std::nullopt});
    return p;
}

TEST_F(TransferCommandsTest, RoundTripThroughTheCommandLayer) {
    store({plant("a", "Nord"), plant("b", "Süd")});
    const std::string file = (dir / "anlagen").string();
    auto exported =
        call(state, "export_plants",
             R"({"ids":["a","b"],"includePasswords":true,"password":"geheim123","path":")" + file + R"("})");
    ASSERT_TRUE(exported.ok) << exported.body;
    EXPECT_EQ(exported.body, "2");
    ASSERT_TRUE(fs::exists(file + ".vantiro"));

    store({plant("x", "süd ")});  // an existing plant of the same name, after trimming and case
    auto preview = call(state, "import_open", R"({"path":")" + file + R"(.vantiro","password":"geheim123"})");
    ASSERT_TRUE(preview.ok) << preview.body;
    auto rows = nlohmann::json::parse(preview.body);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["conflict"], false);
    EXPECT_EQ(rows[1]["conflict"], true);
    EXPECT_EQ(rows[1]["hasPassword"], true);

    auto applied =
        call(state, "import_apply", R"({"choices":[{"index":0,"action":"keep"},{"index":1,"action":"replace"}]})");
    ASSERT_TRUE(applied.ok) << applied.body;
    auto result = nlohmann::json::parse(applied.body);
    EXPECT_EQ(result["added"], 1);
    EXPECT_EQ(result["replaced"], 1);
    EXPECT_EQ(result["skipped"], 0);
    auto list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "x");
    EXPECT_EQ(list[0].cameras.at(0).password, "cam-pw");
    EXPECT_EQ(list[1].name, "Nord");

    // The pending import is gone: a second apply changes nothing.
    auto again = call(state, "import_apply", R"({"choices":[{"index":0,"action":"keep"}]})");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(nlohmann::json::parse(again.body)["added"], 0);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(TransferCommandsTest, WrongPasswordThroughTheCommandLayer) {
    store({plant("a", "Nord")});
    const std::string file = (dir / "x.vantiro").string();
    ASSERT_TRUE(call(state, "export_plants",
                     R"({"ids":["a"],"includePasswords":false,"password":"geheim123","path":")" + file + R"("})")
                    .ok);
    auto r = call(state, "import_open", R"({"path":")" + file + R"(","password":"falsch123"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.");
}

}  // namespace
}  // namespace vtr::transfer::testing
