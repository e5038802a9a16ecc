// Single instance without D-Bus: the first start holds a lock file and
// listens on a Unix socket in the user's private runtime folder; a second
// start finds the lock taken, sends its command line and working directory
// over the socket and ends.
//
// Wire format of one second start, client to server: "VTR1", a 32-bit
// big-endian count n, then n + 1 strings (the working directory, then the
// arguments, program path first), each a 32-bit big-endian length and its
// bytes. The server answers one byte "k" once it has taken the start over.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"

namespace vtr::shell {

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const SecondStart&) const = default;
};

inline constexpr std::size_t kMaxSecondStartBytes = 1 << 20;

// A second start sends its whole message at once, so a peer that takes
// longer is dropped; peers are served side by side, so a slow one holds up
// nobody.
struct InstanceLimits {
    // From a peer's accept to the end of its whole message.
    std::chrono::milliseconds message_time = std::chrono::seconds(2);
    // Peers served at once; further ones wait in the listen queue until one
    // of them is done or dropped.
    std::size_t max_peers = 16;
};

std::string encode_second_start(const SecondStart& start);
// Nothing when `data` is not exactly one well-formed message.
std::optional<SecondStart> decode_second_start(std::string_view data);

// The folder that holds the lock and the socket: "vantiro" in
// $XDG_RUNTIME_DIR (or "/tmp/vantiro-{uid}" when that is not set), created
// with mode 0700; refused unless it is a real folder owned by this user.
Result<std::filesystem::path> instance_folder();

// The running first instance: owns the lock and the listening socket.
class InstanceServer {
public:
    InstanceServer(int lock_fd, int listen_fd);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Accepts second starts on a thread of its own; `on_start` runs on that
    // thread for each message from a peer with this process's user id.
    // Peers of another user are dropped unread.
    void start(std::function<void(SecondStart)> on_start, InstanceLimits limits = {});
    // Gives the lock and the socket up at once, for a program that starts
    // its successor and ends; further second starts find no first instance.
    void release();

private:
    struct Peer;

    void serve(const InstanceLimits& limits);
    // Accepts what waits, up to the limit; 0, or the error that ended it.
    int accept_peers(std::vector<Peer>& peers, const InstanceLimits& limits);
    // True when the peer is done with: answered, refused or failed.
    bool read_from(Peer& peer);

    int lock_fd_;
    int listen_fd_;
    int wake_fd_;  // an eventfd that release() signals
    std::atomic<bool> released_{false};
    std::function<void(SecondStart)> on_start_;
    std::thread thread_;
};

struct InstanceClaim {
    // Set when this process is the first instance.
    std::unique_ptr<InstanceServer> server;
    // True when another instance took `start` over; this process should end.
    bool handed_over = false;
};

// Becomes the first instance in `folder`, or hands `start` to the running
// one. `connect_wait` bounds how long a second start waits for a first
// instance that holds the lock but does not listen yet.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const SecondStart& start,
                                     std::chrono::milliseconds connect_wait = std::chrono::seconds(5));

}  // namespace vtr::shell
