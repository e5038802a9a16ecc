// A file replaced whole or not at all. The new content goes to a temporary
// file in the target's folder, which is flushed to disk and renamed over the
// target; then the folder is flushed, so that the rename outlasts a crash.
// Whoever opens the target, during a crash of the writer or after a failed
// write, finds the earlier file or the new one, never a part of either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vtr::platform {

// Replaces `target` through the temporary file `temporary`, which lies in
// the target's folder. Whatever stands at `temporary` is removed first, so
// that a left-over FIFO cannot block the write and a link is never
// followed. The new file is readable and writable by its owner only.
// Returns 0, or the errno of the step that failed; then the target is as it
// was and a temporary file this call made is gone.
int replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                 std::span<const std::uint8_t> content);

// The same through a temporary file of a new name (".NAME.XXXXXX") beside
// `target`, for folders that are the user's, where no name may be taken
// over.
int replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> content);

}  // namespace vtr::platform
