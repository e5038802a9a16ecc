// The diagnosis record of one VNC connect: what the viewers sent, counted for
// status and written as lines to the program log and to "vnc-diagnose.log".
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vtr::rfb_diag {

inline constexpr std::string_view kDiagFileName = "vnc-diagnose.log";

// Shared by the VNC session of one connect, its accept loops and every bridge
// and relay they start. The counters only grow and are read without a lock.
struct RfbDiag {
    // The diagnosis file; none when the log folder is unknown. Stays set when
    // the file could not be opened.
    std::optional<std::filesystem::path> path;
    std::atomic<uint64_t> sent_pointer{0};
    std::atomic<uint64_t> sent_key{0};
    std::atomic<uint64_t> sent_bytes{0};

    RfbDiag() = default;
    RfbDiag(const RfbDiag&) = delete;
    RfbDiag& operator=(const RfbDiag&) = delete;
    // Inline: the connection record (and so the application core) drops
    // records without linking this library.
    ~RfbDiag() {
        if (file_fd >= 0) ::close(file_fd);
    }

    // The open file (appending), or -1; guarded by file_mutex so that the
    // lines of one record never mix.
    std::mutex file_mutex;
    int file_fd = -1;
};

// A record for `path` (the log folder's "vnc-diagnose.log", or none). Creates
// the folder and opens the file for appending, both for the user alone (0700,
// 0600; wider modes of ours are narrowed); failures leave the record without
// a file and are not reported.
std::shared_ptr<RfbDiag> open_diag_log(std::optional<std::filesystem::path> path);

// Writes `line` to the program log (info, "vtr_app_lib::rfb_diag") and, when
// the record has a file, appends its file line (diag_file_line) to it. Both
// take the line's escaped form, so a name or a viewer's text stays on one line.
void diag_log(RfbDiag& diag, std::string_view line);

// "{milliseconds since 1970} {line, escaped as log::escaped}\n" for `line`
// at `now`; a time before 1970 counts as 0.
std::string diag_file_line(std::chrono::system_clock::time_point now, std::string_view line);

}  // namespace vtr::rfb_diag
