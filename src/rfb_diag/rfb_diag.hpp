// The diagnosis record of one VNC connect: what the viewer sent, counted by
// the bridges and read by status.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vtr::rfb_diag {

struct RfbDiag {
    // The log folder's "vnc-diagnose.log"; none when the folder is unknown.
    std::optional<std::filesystem::path> path;
    std::atomic<uint64_t> sent_pointer{0};
    std::atomic<uint64_t> sent_key{0};
    std::atomic<uint64_t> sent_bytes{0};
};

}  // namespace vtr::rfb_diag
