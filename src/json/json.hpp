// The one strict JSON reader of the program.
//
// nlohmann's DOM keeps the last of two duplicate keys, accepts a byte-order
// mark and loses the spelling of numbers, so reading goes through this parser:
// it keeps object members in order (duplicates included, so record readers
// can refuse them), numbers as their literal text, and the byte offset where
// each value ends, for "at line L column C" in error texts. Its messages
// follow the wording users of the plant file already see in error texts.
// Writing uses nlohmann::ordered_json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace vtr::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    // String: the decoded UTF-8 text; Number: the literal as written.
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    // Byte offset just past the value in the parsed text.
    std::size_t end = 0;

    // Declared, so that clang with libstdc++ does not ask whether Value is
    // default-constructible while `members` still names it incomplete.
    Value() = default;

    bool is_null() const { return kind == Kind::Null; }
    // First member with that key, or nullptr.
    const Value* find(std::string_view key) const;
};

// Parses a whole document: one value with only space, tab, CR and LF around
// it. No byte-order mark, no comments, strings must be valid UTF-8, nesting at
// most 128 deep.
Result<Value> parse(std::string_view text);

// A reading failure inside a record reader: the message and the offset of the
// value it concerns. Thrown only inside reader code and turned into an
// ErrorChain at the reader's API (see read_document); it never leaves a module.
struct ReadFailure : std::runtime_error {
    ReadFailure(std::string message, std::size_t offset) : std::runtime_error(std::move(message)), offset(offset) {}
    std::size_t offset;
};

// " at line L column C" for a byte offset of `text` (column counts the bytes
// of the line up to the offset).
std::string position_suffix(std::string_view text, std::size_t offset);

// The double nearest to a JSON number literal, read as JSON defines it and
// never by the C locale (a German desktop's decimal comma would cut 12.34 to
// 12); a literal beyond the range gives an infinity, one below it zero, each
// with the literal's sign.
double number_value(std::string_view literal);

// How a value shows in "invalid type" messages: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Value& v);

// Typed access for record readers; each throws ReadFailure with messages of
// the form "invalid type: {describe}, expected {what}".
[[noreturn]] void fail_type(const Value& v, std::string_view expected);
const std::string& expect_string(const Value& v);
bool expect_bool(const Value& v);
uint16_t expect_u16(const Value& v);
uint32_t expect_u32(const Value& v);
uint64_t expect_u64(const Value& v);
int64_t expect_i64(const Value& v);
double expect_f64(const Value& v);
const std::vector<Value>& expect_array(const Value& v, std::string_view expected = "a sequence");
const Value& expect_object(const Value& v, std::string_view expected);
// Optional text: null gives none.
std::optional<std::string> expect_optional_string(const Value& v);

// Parses `text` and applies `read` to the document, turning every failure into
// an ErrorChain whose message carries the position.
template <typename F>
auto read_document(std::string_view text, F&& read) -> Result<decltype(read(std::declval<const Value&>()))> {
    auto doc = parse(text);
    if (!doc) return std::move(doc).error();
    try {
        return read(doc.value());
    } catch (const ReadFailure& f) {
        return ErrorChain(f.what() + position_suffix(text, f.offset));
    }
}

// Applies `read` to an already parsed value; failures carry no position.
template <typename F>
auto read_value(const Value& v, F&& read) -> Result<decltype(read(v))> {
    try {
        return read(v);
    } catch (const ReadFailure& f) {
        return ErrorChain(f.what());
    }
}

}  // namespace vtr::json
