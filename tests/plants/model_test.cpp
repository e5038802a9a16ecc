/*
 * Pins down the JSON form of the plant list: texts go through the reader, and the resulting plants
 * or error texts are compared with exact expectations. Most cases build one plant object and let a
 * helper wrap it into a list, while writer output is compared as text, so member order and the
 * treatment of absent values count as part of the format. A change to either in the model shows up
 * here.
 */
#include <gtest/gtest.h>

#include "plants/model.hpp"

namespace vtr::plants {
namespace {

// The reader takes only whole lists, so a single object is wrapped; columns in error texts
// therefore count the added bracket.
Result<std::vector<Plant>> read_one(const std::string& plant_json) { return read_plant_list("[" + plant_json + "]"); }

const std::string kMinimal = R"({"id":"p1","name":"A","wgConfig":"w","vncHost":"10.0.0.1","vncPort":5900})";

TEST(PlantModel, MinimalPlantReadsWithDefaultsAndWritesInDeclaredOrder) {
    auto r = read_one(kMinimal);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Plant& p = r->at(0);
    EXPECT_FALSE(p.vnc_password);
    EXPECT_FALSE(p.vnc_name);
    EXPECT_TRUE(p.visus.empty());
    EXPECT_TRUE(p.cameras.empty());
    // Absent values are not treated alike: a missing password is written as null, whereas a
    // missing `vncName` is left out altogether.
    EXPECT_EQ(
        write_plant(p),
        R"({"id":"p1","name":"A","wgConfig":"w","vncHost":"10.0.0.1","vncPort":5900,"vncPassword":null,"visus":[],"cameras":[]})");
}

TEST(PlantModel, DevicesWithDefaultsAndOptionalMembers) {
    // Covers the less obvious accepted forms: an empty `vncName` is kept as a present value, a
    // null password counts as absent, and a vendor may also be an object with one member whose
    // value is null.
    auto r = read_one(R"({"id":"p","name":"n","wgConfig":"w","vncHost":"h","vncPort":1,"vncName":"",
        "visus":[{"id":"v","name":"V","host":"1.2.3.4","password":null}],
        "cameras":[{"id":"c","name":"C","host":"1.2.3.5"},{"id":"d","name":"D","host":"h","vendor":{"axis":null},
                   "password":"pw","path":"/x"}]})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Plant& p = r->at(0);
    ASSERT_TRUE(p.vnc_name);
    EXPECT_EQ(*p.vnc_name, "");
    EXPECT_EQ(p.visus.at(0).port, 5900);
    EXPECT_FALSE(p.visus[0].password);
    const Camera& c = p.cameras.at(0);
    EXPECT_EQ(c.vendor, CameraVendor::Other);
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(p.cameras.at(1).vendor, CameraVendor::Axis);
    // Defaults are written out, and the vendor comes back as a plain string whichever form was
    // read. `hasPassword` is a stored flag, not derived: camera "d" has a password and still says
    // false.
    EXPECT_EQ(
        write_plant(p),
        R"({"id":"p","name":"n","wgConfig":"w","vncHost":"h","vncPort":1,"vncPassword":null,"vncName":"",)"
        R"("visus":[{"id":"v","name":"V","host":"1.2.3.4","port":5900,"hasPassword":false}],)"
        R"("cameras":[{"id":"c","name":"C","vendor":"other","host":"1.2.3.5","port":80,"username":"","hasPassword":false},)"
        R"({"id":"d","name":"D","vendor":"axis","host":"h","port":80,"username":"","password":"pw","hasPassword":false,"path":"/x"}]})");
}

TEST(PlantModel, NullVncNameIsLeftOutAndUnknownMembersAreSkipped) {
    auto r = read_one(R"({"conflict":{"deep":[1,{"x":null}]},"id":"p1","name":"A","wgConfig":"w","vncHost":"h",)"
                      R"("vncPort":5900,"vncName":null})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(write_plant(r->at(0)).find("vncName"), std::string::npos);
}

struct BadCase {
    std::string input;  // one plant object
    std::string error;  // start of the error text
};

TEST(PlantModel, ReadErrors) {
    const std::string head = R"({"id":"p","name":"n","wgConfig":"w","vncHost":"h")";
    // Each input has one fault. 65536 is one above the largest u16, 5900.0 is refused although its
    // value is whole, vendor names are case-sensitive, and `visus` may be missing but not null.
    const BadCase cases[] = {
        {head + "}", "missing field `vncPort`"},
        {head + R"(,"vncPort":65536})", "invalid value: integer `65536`, expected u16"},
        {head + R"(,"vncPort":-1})", "invalid value: integer `-1`, expected u16"},
        {head + R"(,"vncPort":5900.5})", "invalid type: floating point `5900.5`, expected u16"},
        {head + R"(,"vncPort":5900.0})", "invalid type: floating point `5900.0`, expected u16"},
        {head + R"(,"vncPort":"5900"})", "invalid type: string \"5900\", expected u16"},
        {head + R"(,"vncPort":1,"id":"again"})", "duplicate field `id`"},
        {head + R"(,"vncPort":1,"visus":null})", "invalid type: null, expected a sequence"},
        {head + R"(,"vncPort":1,"name2":1,"cameras":[{"id":"c","name":"C","host":"h","vendor":"Axis"}]})",
         "unknown variant `Axis`, expected one of `mobotix`, `reolink`, `axis`, `other`"},
        {head + R"(,"vncPort":1,"cameras":[{"id":"c","name":"C","host":"h","vendor":{"axis":null,"other":null}}]})",
         "invalid type: map, expected enum CameraVendor"},
        {head + R"(,"vncPort":1,"cameras":[{"id":"c","name":"C","host":"h","vendor":null}]})",
         "invalid type: null, expected enum CameraVendor"},
        {head + R"(,"vncPort":1,"cameras":[{"id":"c","name":"C","host":"h","hasPassword":null}]})",
         "invalid type: null, expected a boolean"},
        {head + R"(,"vncPort":1,"visus":[{"id":"v","name":"V"}]})", "missing field `host`"},
        {"[]", "invalid type: sequence, expected struct Plant"},
    };
    for (const auto& c : cases) {
        auto r = read_one(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
        EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
    }
}

// The reader checks only the u16 range, 0 to 65535, so code that needs a usable port has to check
// for zero itself.
TEST(PlantModel, PortZeroIsAcceptedHere) {
    auto r = read_one(R"({"id":"p","name":"n","wgConfig":"w","vncHost":"h","vncPort":0})");
    EXPECT_TRUE(r.ok());
}

TEST(PlantModel, AnErrorDeepInTheListFailsTheWholeList) {
    // Only the third camera lacks its host. The valid plant and cameras before it must not come
    // back as a partial list.
    std::string cams = R"([{"id":"a","name":"a","host":"h"},{"id":"b","name":"b","host":"h"},{"id":"c","name":"c"}])";
    std::string list =
        "[" + kMinimal + R"(,{"id":"p2","name":"B","wgConfig":"w","vncHost":"h","vncPort":1,"cameras":)" + cams + "}]";
    auto r = read_plant_list(list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("missing field `host`", 0), 0u);
}

TEST(PlantModel, TopLevelMustBeAnArrayWithOnlyWhiteSpaceAround) {
    EXPECT_TRUE(read_plant_list(" \r\n[]\t").ok());
    EXPECT_FALSE(read_plant_list("{}").ok());
    // These three bytes are the UTF-8 byte order mark, which does not count as white space.
    EXPECT_FALSE(read_plant_list("\xEF\xBB\xBF[]").ok());
}

TEST(PlantModel, ControlCharactersAreEscapedOtherTextIsWrittenAsUtf8) {
    Plant p;
    p.name = "K\xC3\xB6ln \"1\"\\\n\x01";
    std::string out = write_plant(p);
    EXPECT_NE(out.find(R"("name":"K)"
                       "\xC3\xB6"
                       R"(ln \"1\"\\\n\u0001")"),
              std::string::npos)
        << out;
}

TEST(PlantModel, RoundTripKeepsEveryField) {
    // Filled by position, so the values follow the order of the members; nearly all differ, which
    // lets a mix-up of two fields show.
    Plant p{"id",
            "n",
            "w",
            "h",
            7,
            "pw",
            "main",
            {Visu{"v", "V", "1.1.1.1", 1, "vp", true}},
            {Camera{"c", "C", CameraVendor::Reolink, "2.2.2.2", 8, "u", "cp", true, "/p"}}};
    // The same plant twice also shows that the reader does not refuse repeated ids.
    auto r = read_plant_list(write_plant_list({p, p}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(0), p);
    Plant copy = plant_clone(p);
    // Changes a nested value in the copy; the original keeps "cp" only if the clone shares no
    // storage with it.
    copy.cameras[0].password->assign("changed");
    EXPECT_EQ(*p.cameras[0].password, "cp");
}

}  // namespace
}  // namespace vtr::plants
