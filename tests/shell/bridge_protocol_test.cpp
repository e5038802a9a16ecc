// The JSON side of the command bridge: messages, replies, shell-call
// arguments and event subscriptions.
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace vtr::shell;
using nlohmann::json;

TEST(BridgeProtocol, ReadsMessages) {
    auto m = read_bridge_message(R"({"cmd":"connect","args":{"plantId":"p1","visuId":null}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, "connect");
    EXPECT_EQ(json::parse(m->args_json), json::parse(R"({"plantId":"p1","visuId":null})"));
    auto bare = read_bridge_message(R"({"cmd":"list_plants"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args_json, "{}");

    for (const char* bad : {"", "[]", "\"x\"", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})"})
        EXPECT_FALSE(read_bridge_message(bad)) << bad;
}

// Arguments nested `depth` arrays deep inside the message's "args" object.
std::string nested_message(std::size_t depth) {
    return R"({"cmd":"x","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(BridgeProtocol, DeeplyNestedArgumentsAreRefusedNotACrash) {
    auto fine = read_bridge_message(nested_message(100));
    ASSERT_TRUE(fine) << fine.error().text();
    EXPECT_EQ(json::parse(fine->args_json), json::parse(nested_message(100))["args"]);

    auto deep = read_bridge_message(nested_message(90'000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "invalid bridge message: expected a JSON object");
    EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos) << deep.error().text();
}

TEST(BridgeProtocol, RepliesAreJsonWithOkFlag) {
    EXPECT_EQ(json::parse(reply_ok(R"({"a":[1,2]})")), json::parse(R"({"ok":true,"value":{"a":[1,2]}})"));
    EXPECT_EQ(json::parse(reply_ok("null")), json::parse(R"({"ok":true,"value":null})"));
    auto err = json::parse(reply_error("Falsches Passwort – \"x\"\n"));
    EXPECT_EQ(err["ok"], false);
    EXPECT_EQ(err["error"], "Falsches Passwort – \"x\"\n");
    EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(BridgeProtocol, FileDialogArguments) {
    auto o = read_file_dialog_args(
        R"({"options":{"title":"Konfiguration importieren","multiple":false,"directory":false,
            "filters":[{"name":"Vantiro-Konfiguration","extensions":["vantiro"]}],"defaultPath":"Nord_Süd.vantiro"}})");
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->title, "Konfiguration importieren");
    ASSERT_EQ(o->filters.size(), 1u);
    EXPECT_EQ(o->filters[0].name, "Vantiro-Konfiguration");
    EXPECT_EQ(o->filters[0].extensions, std::vector<std::string>{"vantiro"});
    EXPECT_EQ(o->default_path, "Nord_Süd.vantiro");

    auto none = read_file_dialog_args("{}");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->title);
    EXPECT_TRUE(none->filters.empty());

    for (const char* bad :
         {R"({"options":5})", R"({"options":{"title":1}})", R"({"options":{"multiple":"yes"}})",
          R"({"options":{"filters":[{"name":"x"}]}})", R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})"})
        EXPECT_FALSE(read_file_dialog_args(bad)) << bad;

    EXPECT_EQ(case_insensitive_pattern("vantiro"), "*.[vV][aA][nN][tT][iI][rR][oO]");
    EXPECT_EQ(case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(case_insensitive_pattern("*"), "*");

    EXPECT_EQ(dialog_answer({}, false), "null");
    EXPECT_EQ(dialog_answer({}, true), "null");
    EXPECT_EQ(dialog_answer({"/tmp/a b.vantiro"}, false), "\"/tmp/a b.vantiro\"");
    EXPECT_EQ(dialog_answer({"/a", "/b"}, true), R"(["/a","/b"])");
}

TEST(BridgeProtocol, MessageDialogArguments) {
    auto m = read_message_dialog_args(R"({"message":"Hallo","title":"T","kind":"warning"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, "Hallo");
    EXPECT_EQ(m->kind, MessageKind::Warning);
    EXPECT_EQ(read_message_dialog_args(R"({"message":"x"})")->kind, MessageKind::Info);
    EXPECT_FALSE(read_message_dialog_args(R"({"title":"x"})"));
    EXPECT_FALSE(read_message_dialog_args(R"({"message":"x","kind":"fatal"})"));
}

TEST(EventSubscriptions, DeliverOnlyToListenersOfTheirWindow) {
    EventSubscriptions subs;
    EXPECT_FALSE(subs.has_listener("main", "open-import"));
    auto id = subs.listen("main", R"({"event":"open-import","handler":17})");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 17) << "the page's handler id is the subscription id";
    EXPECT_TRUE(subs.has_listener("main", "open-import"));
    EXPECT_FALSE(subs.has_listener("cam-1", "open-import"));
    EXPECT_FALSE(subs.has_listener("main", "other"));

    auto second = subs.listen("main", R"({"event":"open-import"})");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, 17);
    ASSERT_TRUE(subs.unlisten("main", R"({"event":"open-import","eventId":17})"));
    EXPECT_TRUE(subs.has_listener("main", "open-import"));
    ASSERT_TRUE(subs.unlisten("main", "{\"event\":\"open-import\",\"eventId\":" + std::to_string(*second) + "}"));
    EXPECT_FALSE(subs.has_listener("main", "open-import"));

    ASSERT_TRUE(subs.listen("main", R"({"event":"open-import","handler":1})"));
    subs.clear("main");
    EXPECT_FALSE(subs.has_listener("main", "open-import"));

    EXPECT_FALSE(subs.listen("main", R"({"handler":1})"));
    EXPECT_FALSE(subs.listen("main", R"({"event":""})"));
    EXPECT_FALSE(subs.unlisten("main", R"({"event":"x"})"));
}

}  // namespace
