// The release manifest the update endpoints serve, one JSON object:
//
//   {"version": "1.3.5",                 a semantic version
//    "notes": "…",                       release notes, optional (null or absent)
//    "pub_date": "2026-12-01T10:00:00Z", optional
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
//
// "signature" is the whole text of the package's minisign signature file.
// Other members and other platforms are skipped.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vtr::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// major.minor.patch with an optional pre-release; build metadata is read and
// ignored, as the ordering rules of semantic versioning say.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;  // empty for a release
    std::string text;         // as written
};
Result<Version> parse_version(std::string_view text);
// The precedence of semantic versioning (a pre-release sorts before its release).
std::strong_ordering compare(const Version& a, const Version& b);

struct Release {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// Reads a manifest and takes the entry of `platform`; a manifest without it is
// refused, like one that is not valid.
Result<Release> read_manifest(std::string_view text, std::string_view platform = kPlatform);

}  // namespace vtr::update
