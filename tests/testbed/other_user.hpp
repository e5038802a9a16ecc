// Connections to a loopback port held by another user (uid 65534, "nobody"),
// from a child process that gives up root; for the tests of who a local
// listener admits. Needs root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace vtr::testbed {

inline constexpr uid_t kNobody = 65534;

class ConnectionsOfAnotherUser {
public:
    // Opens `count` connections to 127.0.0.1:`port` and keeps them, idle,
    // until this object goes. opened() says how many the child got.
    ConnectionsOfAnotherUser(std::uint16_t port, std::size_t count) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // Its own descriptors may reach the hard limit, whatever this process has lowered.
            rlimit all{};
            ::getrlimit(RLIMIT_NOFILE, &all);
            all.rlim_cur = all.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &all);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            std::size_t opened = 0;
            for (; opened < count; ++opened) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
            }
            (void)!::write(from_child[1], &opened, sizeof opened);
            char c;
            (void)!::read(to_child[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        release_ = to_child[1];
        if (::read(from_child[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
        ::close(from_child[0]);
    }
    ~ConnectionsOfAnotherUser() {
        if (release_ >= 0) ::close(release_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    ConnectionsOfAnotherUser(const ConnectionsOfAnotherUser&) = delete;
    ConnectionsOfAnotherUser& operator=(const ConnectionsOfAnotherUser&) = delete;

    std::size_t opened() const { return opened_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    std::size_t opened_ = 0;
};

// The socket descriptors of this process that a child would inherit (no
// close-on-exec), except those whose local port is `except_port` (a test's
// own peer).
inline std::set<int> inheritable_sockets(std::uint16_t except_port = 0) {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || target.rfind("socket:", 0) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (except_port != 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == except_port)
            continue;
        out.insert(fd);
    }
    return out;
}

// The soft limit of open files lowered to `soft` while it lives.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    rlimit old_{};
};

}  // namespace vtr::testbed
