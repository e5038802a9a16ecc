/*
 * Decides with a file lock whether this process is the first instance, and passes later starts to
 * the one that is. claim_instance either wins the lock and wraps it with a listening socket in an
 * InstanceServer, or connects to that socket and sends an encoded SecondStart. The server runs a
 * single poll loop on its own thread that accepts peers, collects their bytes until a message
 * decodes, acknowledges it and calls the callback. An atomic flag and an eventfd let release()
 * stop that loop from another thread. Holding the lock is what entitles a process to replace or
 * remove the socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vtr::shell {

namespace {

using Clock = std::chrono::steady_clock;

// How long the listener rests when accept runs out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Writes the highest byte first whatever the machine's byte order: 258 becomes the bytes 0, 0, 1,
// 2.
void put_u32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Consumes four bytes from the front of the view, or leaves it untouched and returns false when
// fewer remain. The cast to unsigned char keeps bytes above 127 from being sign-extended into the
// higher bits.
bool get_u32(std::string_view& in, uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return true;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished reader into an
// error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Limits each single send or receive, not the exchange as a whole.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // Equality is refused too, because the terminating zero needs a place: with the 108 bytes
    // Linux provides, the longest path is 107.
    if (p.size() >= sizeof addr.sun_path) return ErrorChain("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

}  // namespace

// For the folder "/" and the single argument "a" this gives 4 + 4 + (4 + 1) + (4 + 1) = 18 bytes.
// The count covers the arguments alone, not the folder in front of them.
std::string encode_second_start(const SecondStart& start) {
    std::string out = "VTR1";
    put_u32(out, static_cast<uint32_t>(start.args.size()));
    put_u32(out, static_cast<uint32_t>(start.cwd.size()));
    out += start.cwd;
    for (const auto& a : start.args) {
        put_u32(out, static_cast<uint32_t>(a.size()));
        out += a;
    }
    return out;
}

// Also serves as the test for completeness: read_from calls it on partial data, where a cut-off
// field gives nothing, just as a malformed one does.
std::optional<SecondStart> decode_second_start(std::string_view in) {
    if (in.size() > kMaxSecondStartBytes || in.substr(0, 4) != "VTR1") return std::nullopt;
    in.remove_prefix(4);
    uint32_t count = 0;
    // Each string needs at least its four length bytes, so a count beyond a quarter of the
    // remaining bytes cannot be true. This bounds the loop before anything is stored; with 10
    // bytes left, a count of 3 is refused.
    if (!get_u32(in, count) || count > in.size() / 4) return std::nullopt;
    std::vector<std::string> strings;
    // The bound is inclusive because the folder comes before the arguments. At least one string is
    // therefore read, and front() below is valid even when count is 0.
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t len = 0;
        if (!get_u32(in, len) || len > in.size()) return std::nullopt;
        strings.emplace_back(in.substr(0, len));
        in.remove_prefix(len);
    }
    if (!in.empty()) return std::nullopt;
    SecondStart start;
    start.cwd = std::move(strings.front());
    start.args.assign(std::make_move_iterator(strings.begin() + 1), std::make_move_iterator(strings.end()));
    return start;
}

Result<std::filesystem::path> instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path folder = runtime && *runtime
                                       ? std::filesystem::path(runtime) / "vantiro"
                                       : std::filesystem::path("/tmp/vantiro-" + std::to_string(::getuid()));
    // An existing entry is accepted at first, and the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return ErrorChain("cannot create the instance folder " + folder.string()).caused_by(os_error(errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
    // test even if it points to a proper one.
    if (::lstat(folder.c_str(), &st) != 0)
        return ErrorChain("cannot read the instance folder " + folder.string()).caused_by(os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return ErrorChain("the instance folder " + folder.string() + " is not a folder of this user");
    // Any permission for group or others is removed: a folder with mode 0755 becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return ErrorChain("cannot make the instance folder private").caused_by(os_error(errno));
    return folder;
}

// One accepted connection and the bytes received so far. A descriptor of -1 marks it as finished
// until serve() erases it.
struct InstanceServer::Peer {
    int fd = -1;
    Clock::time_point deadline;
    std::string data;
};

// Takes ownership of both descriptors. The listener must be non-blocking, or accept_peers would
// hang once the queue is empty, and waiting peers would go unread.
InstanceServer::InstanceServer(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The serving thread accepts what waits and then goes back to poll.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
}

// Joins before closing the descriptors the thread still polls, so their numbers cannot be reused
// under it. The join also means the object must not be destroyed from within the on_start_
// callback.
InstanceServer::~InstanceServer() {
    release();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InstanceServer::release() {
    // Makes repeated calls harmless: the destructor calls release() again after an explicit one,
    // and the lock must not be closed twice.
    if (released_.exchange(true)) return;
    // Wakes the serving thread; it then ends. The socket itself is closed
    // only once that thread has ended.
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The path is read back from the socket itself. The file is removed while the lock is still
    // held; after the lock is gone, the same path could already belong to a successor's socket.
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_path[0])
        ::unlink(addr.sun_path);
    ::close(lock_fd_);
}

// Call it once per object, as assigning to a running std::thread ends the program. The callback is
// stored before the thread starts, and the limits are copied into the lambda, so the thread never
// reads the caller's objects.
void InstanceServer::start(std::function<void(SecondStart)> on_start, InstanceLimits limits) {
    on_start_ = std::move(on_start);
    thread_ = std::thread([this, limits] { serve(limits); });
}

// Each round rebuilds the poll list in a fixed order: the wake descriptor at 0, the listener at 1
// and peer i at 2 + i. Peers are read first, then erased, and new ones are accepted last, so the
// indexes match the list while it is in use.
void InstanceServer::serve(const InstanceLimits& limits) {
    std::vector<Peer> peers;
    // After a resource error from accept, the listener rests until then.
    std::optional<Clock::time_point> accept_paused_until;
    std::vector<pollfd> fds;
    while (!released_) {
        const auto now = Clock::now();
        if (accept_paused_until && now >= *accept_paused_until) accept_paused_until.reset();
        const bool accepting = !accept_paused_until && peers.size() < limits.max_peers;
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        // poll() skips a negative descriptor: a full house leaves the next
        // peers in the listen queue.
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});

        std::optional<Clock::time_point> wake_at = accept_paused_until;
        // Sleeps until the earliest of the accept pause and the peers' deadlines. With neither,
        // the timeout stays -1 and poll waits for an event.
        for (const auto& p : peers) wake_at = wake_at ? std::min(*wake_at, p.deadline) : p.deadline;
        int timeout = -1;
        if (wake_at) {
            // Rounding up avoids waking just short of a deadline and spinning with a zero timeout:
            // 1999.4 ms left becomes 2000. A deadline already past gives 0.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
            timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            spdlog::error("second starts: waiting failed: {}", os_error(errno));
            break;
        }
        if (released_) break;

        const auto after = Clock::now();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            // Any event counts, including hang-up and error, so that read_from finds the cause.
            // Reading comes before the deadline test, so a message that completes in this round is
            // still accepted.
            bool done = (fds[2 + i].revents != 0) && read_from(p);
            if (!done && after >= p.deadline) {
                spdlog::warn("second start: no whole message within {} ms ({} bytes)", limits.message_time.count(),
                             p.data.size());
                done = true;
            }
            if (done) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
        std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });

        if (accepting && (fds[1].revents & POLLIN)) {
            const int error = accept_peers(peers, limits);
            // The refused connection stays in the queue and would make poll return at once, so the
            // listener is left out for a while. Peers already accepted are still served during the
            // pause.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                accept_paused_until = Clock::now() + kAcceptPause;
            } else if (error != 0 && !released_) {
                spdlog::error("second starts: accepting failed: {}", os_error(error));
                break;
            }
        }
    }
    for (const auto& p : peers) ::close(p.fd);
}

int InstanceServer::accept_peers(std::vector<Peer>& peers, const InstanceLimits& limits) {
    while (peers.size() < limits.max_peers) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            // An interrupted call or a connection aborted while queued says nothing about the
            // listener, so the next one is tried.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno;
        }
        ucred peer{};
        socklen_t len = sizeof peer;
        // The kernel supplies the peer's user id, so the client cannot choose it. The check comes
        // before any byte is read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
            spdlog::warn("second start refused: peer is not this user (uid {})", peer.uid);
            ::close(fd);
            continue;
        }
        // The deadline is fixed at accept and not extended by arriving bytes, so a peer that
        // trickles data is still dropped in time.
        peers.push_back(Peer{fd, Clock::now() + limits.message_time, {}});
    }
    return 0;
}

// Reads until the socket is empty, the client is finished or the size limit is passed. False keeps
// the peer and its partial data for a later round; an oversized message falls through to the
// decoder, which refuses it.
bool InstanceServer::read_from(Peer& peer) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
            spdlog::warn("second start: reading failed: {}", os_error(errno));
            return true;
        }
        if (n == 0) break;
        peer.data.append(buf, static_cast<size_t>(n));
        if (peer.data.size() > kMaxSecondStartBytes) break;
        // The client half-closes after its message; a complete message also ends the read.
        if (decode_second_start(peer.data)) break;
    }
    auto start = decode_second_start(peer.data);
    if (!start) {
        spdlog::warn("second start: malformed message ({} bytes)", peer.data.size());
        return true;
    }
    // One byte into a fresh socket's buffer: this never waits.
    ::send(peer.fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Runs after the acknowledgement, so the client does not wait for it. It does run on the
    // serving thread, where other peers wait until it returns.
    if (on_start_) on_start_(std::move(*start));
    return true;
}

// The lock decides the role: whoever gets it becomes the server, and anyone else becomes a client
// of the holder. The lock file is not removed, since a recreated file of the same name could be
// locked by a second process at the same time.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const SecondStart& start,
                                     std::chrono::milliseconds connect_wait) {
    auto lock_path = folder / "instance.lock";
    auto socket_path = folder / "instance.sock";
    auto addr = socket_address(socket_path);
    if (!addr) return std::move(addr).error();

    // O_CLOEXEC matters for restarts: a program started from this one would otherwise inherit the
    // descriptor and keep the lock held.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return ErrorChain("cannot open the instance lock " + lock_path.string()).caused_by(os_error(errno));

    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(socket_path.c_str());
        int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) {
            // The error code is saved first, because close may overwrite errno.
            int e = errno;
            ::close(lock_fd);
            return ErrorChain("cannot create the instance socket").caused_by(os_error(e));
        }
        if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
            ::listen(listen_fd, 16) != 0) {
            int e = errno;
            ::close(listen_fd);
            ::close(lock_fd);
            return ErrorChain("cannot listen on " + socket_path.string()).caused_by(os_error(e));
        }
        InstanceClaim claim;
        // From here on the server owns both descriptors and closes them.
        claim.server = std::make_unique<InstanceServer>(lock_fd, listen_fd);
        return claim;
    }
    int lock_error = errno;
    ::close(lock_fd);
    // EWOULDBLOCK means that another process holds the lock; other codes are real failures and end
    // the claim.
    if (lock_error != EWOULDBLOCK)
        return ErrorChain("cannot lock " + lock_path.string()).caused_by(os_error(lock_error));

    const auto deadline = std::chrono::steady_clock::now() + connect_wait;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return ErrorChain("cannot create the instance socket").caused_by(os_error(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
            set_timeouts(fd, 5);
            char ack = 0;
            // Closing the sending side tells the server that the message is complete, while the
            // receiving side stays open for the acknowledgement. A timeout, an early close or any
            // other byte counts as a failed handover.
            bool ok = write_all(fd, encode_second_start(start)) && ::shutdown(fd, SHUT_WR) == 0 &&
                      ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
            ::close(fd);
            if (!ok) return ErrorChain("the running instance did not take the start over");
            InstanceClaim claim;
            claim.handed_over = true;
            return claim;
        }
        int e = errno;
        ::close(fd);
        // A missing socket file or a refused connection can mean that the holder has the lock but
        // does not listen yet, so these two are retried every 50 ms until the deadline. Other
        // errors end the attempt at once.
        if ((e != ENOENT && e != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
            return ErrorChain("cannot reach the running instance").caused_by(os_error(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vtr::shell
