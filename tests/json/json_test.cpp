#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "german_locale.hpp"
#include "json/json.hpp"

namespace vtr::json {
namespace {

struct ParseCase {
    const char* input;
    const char* error;  // nullptr: parses
};

TEST(JsonParse, StrictDocumentRules) {
    const ParseCase cases[] = {
        {"[]", nullptr},
        {" \t\r\n{\"a\":[1,-2.5e3,true,false,null,\"x\"]} \n", nullptr},
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[\"\\x\"]", "invalid escape at line 1 column 4"},
        {"[\"\xC3\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\\uDC00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"// c\n[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error().text());
        } else {
            ASSERT_FALSE(r.ok()) << c.input;
            EXPECT_EQ(r.error().text(), c.error) << c.input;
        }
    }
}

TEST(JsonParse, KeepsMemberOrderDuplicatesAndNumberSpelling) {
    auto r = parse(R"({"b":1,"a":2,"b":5900.0,"s":"\u00e4\ud83d\ude00"})");
    ASSERT_TRUE(r.ok());
    const auto& m = r->members;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].first, "b");
    EXPECT_EQ(m[2].first, "b");
    EXPECT_EQ(m[2].second.text, "5900.0");
    EXPECT_EQ(m[3].second.text, "\xC3\xA4\xF0\x9F\x98\x80");
}

TEST(JsonParse, NestingIsBounded) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("recursion limit exceeded"), std::string::npos);
}

struct TypedCase {
    const char* input;
    const char* error;
};

TEST(JsonTyped, U16Errors) {
    const TypedCase cases[] = {
        {"0", nullptr},
        {"65535", nullptr},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"5900.5", "invalid type: floating point `5900.5`, expected u16"},
        {"5900.0", "invalid type: floating point `5900.0`, expected u16"},
        {"\"80\"", "invalid type: string \"80\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.input);
        ASSERT_TRUE(v.ok());
        try {
            expect_u16(v.value());
            EXPECT_EQ(c.error, nullptr) << c.input;
        } catch (const ReadFailure& f) {
            ASSERT_NE(c.error, nullptr) << c.input << ": " << f.what();
            EXPECT_STREQ(f.what(), c.error);
        }
    }
}

TEST(JsonTyped, ReadDocumentAddsPosition) {
    auto r = read_document("[\n  \"x\"\n]", [](const Value& v) { return expect_u16(expect_array(v).at(0)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected u16 at line 2 column 5");
}

TEST(JsonTyped, StringsInMessagesShowTheirControlCharactersEscaped) {
    auto v = parse(R"(["bad\r\n[x] FORGED\u001b[2J\t\"q\"\\ \u0085"])");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(describe(v->items.at(0)), R"(string "bad\r\n[x] FORGED\u{1b}[2J\t\"q\"\\ \u{85}")");
}

using JsonUnderGermanLocale = testing::GermanLocaleTest;

TEST_F(JsonUnderGermanLocale, NumbersReadAsJsonWritesThem) {
    const struct {
        const char* literal;
        double value;
    } cases[] = {
        {"12.34", 12.34},
        {"-0.5", -0.5},
        {"3.5", 3.5},
        {"2.5E2", 250.0},
        {"1e-3", 0.001},
        {"-5", -5.0},
        {"0.000001e6", 1.0},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"123456789e-400", 0.0},
        {"0.0000001e310", 1e303},
    };
    for (const auto& c : cases) {
        auto v = parse(c.literal);
        ASSERT_TRUE(v.ok()) << c.literal;
        EXPECT_EQ(expect_f64(v.value()), c.value) << c.literal;
    }
    EXPECT_TRUE(std::signbit(expect_f64(parse("-1e-400").value())));

    // The texts of refused numbers show the value read.
    const TypedCase refused[] = {
        {"1.5", "invalid type: floating point `1.5`, expected i64"},
        {"-2.25e1", "invalid type: floating point `-22.5`, expected i64"},
    };
    for (const auto& c : refused) {
        try {
            expect_i64(parse(c.input).value());
            ADD_FAILURE() << c.input << " was read";
        } catch (const ReadFailure& f) {
            EXPECT_STREQ(f.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace vtr::json
