/*
 * Runs JSON texts through read_document and read_record and compares one string per case: the
 * record flattened to id|port|host|flag, or the error text with its line and column. The field
 * table ties a JSON key to a member, a value reader and a required flag. The cases cover both
 * forms a record can take, since the form decides whether an array is accepted at all.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vtr::json {
namespace {

// Required fields that are not all in front, as in a camera.
struct Sample {
    std::string id;
    // Not zero, so that a case without a port shows the default survived: the first one expects
    // a|7|h|false.
    uint16_t port = 7;
    std::string host;
    bool flag = false;
};

// The order matters for the array form, where elements are assigned by position: ["a",1,"h"] fills
// id, port and host and leaves flag at false.
constexpr Field<Sample> kSampleFields[] = {
    {"id", set<&Sample::id, expect_string>, kRequired},
    {"port", set<&Sample::port, expect_u16>, kOptional},
    {"host", set<&Sample::host, expect_string>, kRequired},
    {"flag", set<&Sample::flag, expect_bool>, kOptional},
};

std::string read(const char* text, RecordForm form) {
    auto r = read_document(text, [&](const Value& v) { return read_record(v, "Sample", kSampleFields, form); });
    if (!r) return r.error().text();
    return r->id + "|" + std::to_string(r->port) + "|" + r->host + "|" + (r->flag ? "true" : "false");
}

TEST(RecordReader, ReadsTheTableOrNamesTheFirstFault) {
    struct Case {
        const char* text;
        RecordForm form;
        const char* expected;  // the record as id|port|host|flag, or the error
    };
    // Columns count from 1. A missing field is reported at the closing bracket: {"host":"h"} is 12
    // characters long, hence column 12. A surplus element is reported at the comma before it,
    // column 16.
    const Case cases[] = {
        {R"({"host":"h","id":"a","other":[1,{}],"other":2})", RecordForm::Object, "a|7|h|false"},
        {R"({"id":"a","host":"h","port":80,"flag":true})", RecordForm::Object, "a|80|h|true"},
        {R"({"host":"h"})", RecordForm::Object, "missing field `id` at line 1 column 12"},
        {R"({"id":"a","port":1})", RecordForm::Object, "missing field `host` at line 1 column 19"},
        {R"({"id":"a","id":"b","host":"h"})", RecordForm::Object, "duplicate field `id` at line 1 column 18"},
        // The reader of a field runs where its value stands: its fault comes
        // before a later duplicate.
        {R"({"port":-1,"id":"a","id":"b"})", RecordForm::Object,
         "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"(["a",1,"h"])", RecordForm::Object, "invalid type: sequence, expected struct Sample at line 1 column 11"},
        {R"("a")", RecordForm::ObjectOrArray, "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
        {R"(["a",1,"h"])", RecordForm::ObjectOrArray, "a|1|h|false"},
        {R"(["a",1,"h",true])", RecordForm::ObjectOrArray, "a|1|h|true"},
        {R"(["a",1])", RecordForm::ObjectOrArray,
         "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
        {R"(["a",1,"h",true,5])", RecordForm::ObjectOrArray, "trailing characters at line 1 column 16"},
        {R"(["a","x","h"])", RecordForm::ObjectOrArray, "invalid type: string \"x\", expected u16 at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text, c.form), c.expected) << c.text;
}

}  // namespace
}  // namespace vtr::json
