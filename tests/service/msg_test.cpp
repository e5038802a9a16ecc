#include <gtest/gtest.h>

#include "service/msg.hpp"

namespace vtr::service {
namespace {

struct LineCase {
    const char* name;
    std::string line;
    std::optional<Msg> expected;  // none: an error
    std::string error_part;       // for errors: a piece of the text
};

TEST(MsgLines, ReadAsTheyShould) {
    const std::vector<LineCase> cases = {
        {"config with type after its field", R"({"wg_config":"x","type":"config"})", ConfigMsg{"x"}, ""},
        {"up without optional fields", R"({"type":"up","addresses":["10.8.0.2/24"],"routes":["10.0.0.0/8"]})",
         UpMsg{{"10.8.0.2/24"}, {"10.0.0.0/8"}, false, {}, std::nullopt}, ""},
        {"up with every field",
         R"({"type":"up","addresses":[],"routes":["0.0.0.0/1"],"full_tunnel":true,"dns":["1.1.1.1"],"warning":"w"})",
         UpMsg{{}, {"0.0.0.0/1"}, true, {"1.1.1.1"}, "w"}, ""},
        {"up without routes", R"({"type":"up","addresses":[]})", std::nullopt, "missing field `routes` at line 1"},
        {"up without both lists names addresses", R"({"type":"up"})", std::nullopt, "missing field `addresses`"},
        {"explicit null for dns", R"({"type":"up","addresses":[],"routes":[],"dns":null})", std::nullopt,
         "invalid type: null"},
        {"explicit null for full_tunnel", R"({"type":"up","addresses":[],"routes":[],"full_tunnel":null})",
         std::nullopt, "invalid type: null"},
        {"a number in a list", R"({"type":"up","addresses":[1],"routes":[]})", std::nullopt, "expected a string"},
        {"stats with null age", R"({"type":"stats","handshake_secs_ago":null,"rx_bytes":1,"tx_bytes":2})",
         StatsMsg{std::nullopt, 1, 2}, ""},
        {"stats without age", R"({"type":"stats","rx_bytes":1,"tx_bytes":2})", StatsMsg{std::nullopt, 1, 2}, ""},
        {"stats at the 64-bit limit", R"({"type":"stats","rx_bytes":18446744073709551615,"tx_bytes":0})",
         StatsMsg{std::nullopt, 18446744073709551615ull, 0}, ""},
        {"stats beyond 64 bits", R"({"type":"stats","rx_bytes":18446744073709551616,"tx_bytes":0})", std::nullopt,
         "invalid type"},
        {"negative counter", R"({"type":"stats","rx_bytes":-1,"tx_bytes":0})", std::nullopt, "invalid value"},
        {"fractional counter", R"({"type":"stats","rx_bytes":1.5,"tx_bytes":0})", std::nullopt, "floating point"},
        {"stats without tx", R"({"type":"stats","rx_bytes":1})", std::nullopt, "missing field `tx_bytes`"},
        {"error with an unknown key", R"({"type":"error","message":"m","zzz":[1,{"a":2}]})", ErrorMsg{"m"}, ""},
        {"a key of another variant is skipped", R"({"type":"error","message":"m","rx_bytes":"x"})", ErrorMsg{"m"}, ""},
        {"two messages", R"({"type":"error","message":"a","message":"b"})", std::nullopt, "duplicate field `message`"},
        {"two optional fields",
         R"({"type":"stats","rx_bytes":1,"tx_bytes":2,"handshake_secs_ago":1,)"
         R"("handshake_secs_ago":2})",
         std::nullopt, "duplicate field `handshake_secs_ago`"},
        {"two types", R"({"type":"error","type":"error","message":"m"})", std::nullopt, "duplicate field `type`"},
        {"capital tag", R"({"type":"Up","addresses":[],"routes":[]})", std::nullopt,
         "unknown variant `Up`, expected one of `config`, `up`, `stats`, `error`"},
        {"no type", R"({"message":"m"})", std::nullopt, "missing field `type`"},
        {"type not a string", R"({"type":1})", std::nullopt, "invalid type"},
        {"not an object", R"(["type","up"])", std::nullopt, "invalid type"},
        {"a second value on the line", R"({"type":"error","message":"m"} {})", std::nullopt, ""},
        {"white space and CR LF after it", "{\"type\":\"error\",\"message\":\"m\"} \r\n", ErrorMsg{"m"}, ""},
        {"an empty line", "", std::nullopt, ""},
        {"a line end alone", "\n", std::nullopt, ""},
        {"stop is no message", "stop\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_msg_line(c.line);
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(got.value(), *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
        }
    }
}

TEST(MsgLines, AreWrittenCompactlyWithEveryField) {
    const std::vector<std::pair<Msg, std::string>> cases = {
        {StatsMsg{12, 100, 200}, R"({"type":"stats","handshake_secs_ago":12,"rx_bytes":100,"tx_bytes":200})"},
        {StatsMsg{std::nullopt, 0, 0}, R"({"type":"stats","handshake_secs_ago":null,"rx_bytes":0,"tx_bytes":0})"},
        {UpMsg{{}, {"10.0.0.0/8"}, false, {}, std::nullopt},
         R"({"type":"up","addresses":[],"routes":["10.0.0.0/8"],"full_tunnel":false,"dns":[],"warning":null})"},
        {ErrorMsg{"Fehler „x“ – y"}, R"({"type":"error","message":"Fehler „x“ – y"})"},
        {ConfigMsg{"a\nb"}, R"({"type":"config","wg_config":"a\nb"})"},
    };
    for (const auto& [msg, line] : cases) EXPECT_EQ(write_msg(msg), line);
}

TEST(MsgLines, AConfigurationTextTravelsInOneLineAndReadsBackEqual) {
    ConfigMsg config{"[Interface]\r\nPrivateKey = \"k\\\\\"\n\tAddress = 10.8.0.2/24\x01\n"};
    std::string line = write_msg(config);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = parse_msg_line(line + "\n");
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), Msg(config));
}

TEST(MsgDebug, ShowsFieldsButNeverTheConfiguration) {
    EXPECT_EQ(msg_debug(StatsMsg{12, 100, 200}),
              "Stats { handshake_secs_ago: Some(12), rx_bytes: 100, tx_bytes: 200 }");
    EXPECT_EQ(msg_debug(StatsMsg{std::nullopt, 1, 2}), "Stats { handshake_secs_ago: None, rx_bytes: 1, tx_bytes: 2 }");
    EXPECT_EQ(msg_debug(UpMsg{{"10.8.0.2/24"}, {"a", "b"}, true, {}, "w\"x"}),
              "Up { addresses: [\"10.8.0.2/24\"], routes: [\"a\", \"b\"], full_tunnel: true, dns: [], "
              "warning: Some(\"w\\\"x\") }");
    EXPECT_EQ(msg_debug(ErrorMsg{"a\nb"}), "Error { message: \"a\\nb\" }");
    std::string config = msg_debug(ConfigMsg{"PrivateKey = secret"});
    EXPECT_NE(config.find("Config"), std::string::npos);
    EXPECT_NE(config.find("wg_config"), std::string::npos);
    EXPECT_EQ(config.find("secret"), std::string::npos);
}

TEST(StopLine, IsTheTrimmedWordInLowerCase) {
    for (const char* line : {"stop", " stop ", "stop\r\n", "\tstop\n"}) EXPECT_TRUE(is_stop_line(line)) << line;
    for (const char* line : {"STOP", "stopp", "st op", ""}) EXPECT_FALSE(is_stop_line(line)) << line;
}

}  // namespace
}  // namespace vtr::service
