// libFuzzer entry for the strict JSON reader: any text is either refused with
// a message or gives a document whose values end inside the text, in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace {

using vtr::json::Value;

// Every value ends after the values it holds and within the text.
void check(const Value& v, std::size_t limit) {
    if (v.end > limit) __builtin_trap();
    for (const Value& item : v.items) {
        if (item.end > v.end) __builtin_trap();
        check(item, v.end);
    }
    for (const auto& [key, member] : v.members) {
        if (member.end > v.end) __builtin_trap();
        check(member, v.end);
        if (v.find(key) == nullptr) __builtin_trap();
    }
    (void)vtr::json::describe(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = vtr::json::parse(text);
    if (!doc) {
        if (doc.error().message().empty()) __builtin_trap();
        return 0;
    }
    check(doc.value(), text.size());
    return 0;
}
