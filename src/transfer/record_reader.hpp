// Reading a record with declared fields from the strict reader's values, in
// the two forms the export files allow: an object (each field at most once,
// in any order, other keys skipped) or an array of the field values in
// declared order. Failures throw json::ReadFailure with the reader's wording.
#pragma once

#include <array>
#include <bitset>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace vtr::transfer::detail {

// The first `required` fields must be given; an array may stop after them.
template <std::size_t N, typename OnField>
void read_record(const json::Value& v, std::string_view record, const std::array<std::string_view, N>& keys,
                 std::size_t required, OnField&& on_field) {
    const std::string name = "struct " + std::string(record);
    if (v.kind == json::Kind::Array) {
        if (v.items.size() < required)
            throw json::ReadFailure("invalid length " + std::to_string(v.items.size()) + ", expected " + name +
                                        " with " + std::to_string(N) + " elements",
                                    v.end);
        if (v.items.size() > N) throw json::ReadFailure("trailing characters", v.items[N - 1].end + 1);
        for (std::size_t i = 0; i < v.items.size(); ++i) on_field(i, v.items[i]);
        return;
    }
    if (v.kind != json::Kind::Object) json::fail_type(v, name);
    std::bitset<N> seen;
    for (const auto& [key, value] : v.members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i] != key) continue;
            if (seen[i]) throw json::ReadFailure("duplicate field `" + key + "`", value.end);
            seen[i] = true;
            on_field(i, value);
            break;
        }
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!seen[i]) throw json::ReadFailure("missing field `" + std::string(keys[i]) + "`", v.end);
}

}  // namespace vtr::transfer::detail
