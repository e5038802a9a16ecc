#include "update/manifest.hpp"

#include <charconv>

#include "json/json.hpp"
#include "json/record.hpp"
#include "text/controls.hpp"

namespace vtr::update {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// A numeric identifier: digits without a leading zero.
bool read_number(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Splits `s` at `sep`; every part is checked by `ok`.
template <typename F>
bool each_part(std::string_view s, char sep, F&& ok) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(sep, start);
        if (!ok(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct ManifestRecord {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    json::Value platforms;
    std::optional<PlatformEntry> entry;
};

PlatformEntry read_entry(const json::Value& v) {
    static constexpr json::Field<PlatformEntry> fields[] = {
        {"url", json::set<&PlatformEntry::url, json::expect_string>, json::kRequired},
        {"signature", json::set<&PlatformEntry::signature, json::expect_string>, json::kRequired},
    };
    return json::read_record(v, "PlatformEntry", fields);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    Version v;
    v.text = std::string(text);
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!each_part(core.substr(plus + 1), '.', is_identifier))
            return ErrorChain("ungültige Versionsnummer „" + text::single_line(text) + "“");
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        std::string_view pre = core.substr(dash + 1);
        bool ok = each_part(pre, '.', [](std::string_view id) {
            std::uint64_t n;
            return is_identifier(id) && (!is_digits(id) || read_number(id, n));
        });
        if (!ok) return ErrorChain("ungültige Versionsnummer „" + text::single_line(text) + "“");
        v.pre_release = std::string(pre);
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t index = 0;
    bool ok =
        each_part(core, '.', [&](std::string_view part) { return index < 3 && read_number(part, *parts[index++]); });
    if (!ok || index != 3) return ErrorChain("ungültige Versionsnummer „" + text::single_line(text) + "“");
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
    // Identifier by identifier: numbers numerically and before words, words
    // by their bytes; the shorter list first when all else is equal.
    std::string_view x = a.pre_release, y = b.pre_release;
    while (true) {
        std::size_t xe = x.find('.'), ye = y.find('.');
        std::string_view xi = x.substr(0, xe), yi = y.substr(0, ye);
        std::uint64_t xn = 0, yn = 0;
        bool xnum = read_number(xi, xn), ynum = read_number(yi, yn);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xnum && ynum) {
            c = xn <=> yn;
        } else if (xnum != ynum) {
            c = xnum ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            int r = xi.compare(yi);
            c = r <=> 0;
        }
        if (c != 0) return c;
        if (xe == std::string_view::npos || ye == std::string_view::npos)
            return (xe == std::string_view::npos ? 0 : 1) <=> (ye == std::string_view::npos ? 0 : 1);
        x = x.substr(xe + 1);
        y = y.substr(ye + 1);
    }
}

Result<Release> read_manifest(std::string_view text, std::string_view platform) {
    auto record = json::read_document(text, [platform](const json::Value& doc) {
        static constexpr json::Field<ManifestRecord> fields[] = {
            {"version", json::set<&ManifestRecord::version, json::expect_string>, json::kRequired},
            {"notes", json::set<&ManifestRecord::notes, json::expect_optional_string>, json::kOptional},
            {"pub_date", json::set<&ManifestRecord::pub_date, json::expect_optional_string>, json::kOptional},
            {"platforms",
             [](ManifestRecord& r, const json::Value& v) { r.platforms = json::expect_object(v, "a map"); },
             json::kRequired},
        };
        ManifestRecord r = json::read_record(doc, "Manifest", fields);
        for (const auto& [name, entry] : r.platforms.members) {
            if (name != platform) continue;
            if (r.entry) throw json::ReadFailure("duplicate field `" + name + "`", entry.end);
            r.entry = read_entry(entry);
        }
        return r;
    });
    if (!record) return std::move(record).error().context("ungültiges Update-Manifest");
    if (!record->entry) return ErrorChain("das Update-Manifest enthält kein Paket für " + std::string(platform));
    auto version = parse_version(record->version);
    if (!version) return std::move(version).error().context("ungültiges Update-Manifest");
    Release release{std::move(*version), std::move(record->notes), std::move(record->pub_date),
                    std::move(record->entry->url), std::move(record->entry->signature)};
    return release;
}

}  // namespace vtr::update
