// The name a downloaded file is offered under: what a server or a URL
// suggests, made into one name the file system takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vtr::text {

// The longest name (one path component) of the file systems Linux mounts
// for users (ext4, btrfs, xfs, tmpfs), in bytes.
inline constexpr std::size_t kFileNameLimit = 255;
// The longest extension a shortened name keeps, "." included.
inline constexpr std::size_t kKeptExtensionLimit = 64;

// `suggested` as a file name: each control character (is_control), each
// byte that is no part of well-formed UTF-8, and "/" become "_"; an empty
// name, "." and ".." become `fallback`. A name above `limit` bytes is cut
// at the end of its stem, where a UTF-8 sequence begins, and keeps its
// extension (the last "." that is not the first byte, and what follows it,
// up to kKeptExtensionLimit bytes); a longer extension is cut with the rest.
std::string file_name_for_saving(std::string_view suggested, std::string_view fallback = "Download",
                                 std::size_t limit = kFileNameLimit);

// The last segment of a URL's path as written (still percent-encoded, no
// query or fragment), decoded once; a "%" without two hex digits stays.
std::string last_path_segment(std::string_view path);

}  // namespace vtr::text
