// libFuzzer entry for the release manifest and its version texts.
//
// The whole input is read as a manifest, and its first three lines as
// versions. Checks beyond the sanitizers: a manifest read gives the one entry
// its "platforms" object holds for this program's platform, and a version
// that reads again from its own text; the versions' order is a total one
// (each equal to itself, reversed when the operands are, transitive), ignores
// build metadata and puts a pre-release before its release.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "update/manifest.hpp"

namespace {

using namespace vtr;
using update::compare;
using update::Version;

[[noreturn]] void fault() { __builtin_trap(); }

void check_manifest(std::string_view text) {
    auto release = update::read_manifest(text);
    if (!release) return;
    auto doc = json::parse(text);
    const json::Value* platforms = doc ? doc->find("platforms") : nullptr;
    if (!platforms) fault();
    const json::Value* entry = nullptr;
    for (const auto& [name, value] : platforms->members)
        if (name == update::kPlatform) {
            if (entry) fault();  // a second entry is refused
            entry = &value;
        }
    if (!entry) fault();
    const json::Value* url = entry->find("url");
    const json::Value* signature = entry->find("signature");
    if (!url || url->text != release->url || !signature || signature->text != release->signature) fault();
    auto again = update::parse_version(release->version.text);
    if (!again || compare(*again, release->version) != std::strong_ordering::equal) fault();
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

void check_order(const std::vector<Version>& v) {
    for (const Version& a : v) {
        if (compare(a, a) != std::strong_ordering::equal) fault();
        if (a.text.find('+') == std::string::npos) {
            auto built = update::parse_version(a.text + "+build.7");
            if (!built || compare(*built, a) != std::strong_ordering::equal) fault();
        }
        if (!a.pre_release.empty()) {
            const std::string release =
                std::to_string(a.major) + "." + std::to_string(a.minor) + "." + std::to_string(a.patch);
            auto r = update::parse_version(release);
            if (!r || compare(a, *r) != std::strong_ordering::less) fault();
        }
        for (const Version& b : v) {
            if (compare(a, b) != reversed(compare(b, a))) fault();
            for (const Version& c : v)
                if (compare(a, b) <= 0 && compare(b, c) <= 0 && compare(a, c) > 0) fault();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_manifest(text);
    std::vector<Version> versions;
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        const std::size_t nl = text.find('\n');
        if (auto v = update::parse_version(text.substr(0, nl))) versions.push_back(std::move(*v));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    check_order(versions);
    return 0;
}
