// Reading a record from the strict reader's values: a table with a row per
// field (its name, the member it fills with the reader of its value, whether
// it must be given) and one reader for every record of the program.
//
// A record is an object (each field at most once, in any order, other keys
// skipped); where a file format allows it, also an array of the field values
// in the table's order, which may stop after the last required field.
// Failures throw ReadFailure; inside read_document / read_value they become
// the messages users see:
//   "invalid type: {describe}, expected struct {Record}"    neither form
//   "duplicate field `{name}`"                              at the second value
//   "missing field `{name}`"                                the first missing
//                                                           required, at the end
//                                                           of the object
//   "invalid length {n}, expected struct {Record} with {N} elements"
//                                                           array too short
//   "trailing characters"                                   array too long, just
//                                                           past its last field
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace vtr::json {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

enum class RecordForm { Object, ObjectOrArray };

template <typename Record>
struct Field {
    std::string_view name;
    void (*read)(Record& record, const Value& value);
    bool required;
};

namespace detail {
template <typename MemberPointer>
struct MemberOf;
template <typename Record, typename T>
struct MemberOf<T Record::*> {
    using record = Record;
};
}  // namespace detail

// The `read` of a row: `Reader(value)` into `Member`, for example
// set<&Visu::port, expect_u16>.
template <auto Member, auto Reader>
void set(typename detail::MemberOf<decltype(Member)>::record& record, const Value& value) {
    record.*Member = Reader(value);
}

// Reads `v` as the record named `record` (for the messages) with the fields of
// `fields`; each field's reader runs when its value is met, so the first fault
// in the text is the one reported.
template <typename Record, std::size_t N>
Record read_record(const Value& v, std::string_view record, const Field<Record> (&fields)[N],
                   RecordForm form = RecordForm::Object) {
    Record out{};
    if (form == RecordForm::ObjectOrArray && v.kind == Kind::Array) {
        std::size_t least = 0;
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required) least = i + 1;
        if (v.items.size() < least)
            throw ReadFailure("invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                                  std::string(record) + " with " + std::to_string(N) + " elements",
                              v.end);
        if (v.items.size() > N) throw ReadFailure("trailing characters", v.items[N - 1].end + 1);
        for (std::size_t i = 0; i < v.items.size(); ++i) fields[i].read(out, v.items[i]);
        return out;
    }
    if (v.kind != Kind::Object) fail_type(v, "struct " + std::string(record));
    std::bitset<N> seen;
    for (const auto& [key, value] : v.members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name != key) continue;
            if (seen[i]) throw ReadFailure("duplicate field `" + key + "`", value.end);
            seen[i] = true;
            fields[i].read(out, value);
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i])
            throw ReadFailure("missing field `" + std::string(fields[i].name) + "`", v.end);
    return out;
}

}  // namespace vtr::json
