#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace vtr::platform {

namespace {

constexpr const char* kTcpTable = "/proc/thread-self/net/tcp";
constexpr unsigned kLoopbackHex = 0x0100007F;  // 127.0.0.1 as the kernel prints it
constexpr unsigned kStateEstablished = 0x01;
constexpr unsigned kStateListen = 0x0A;

// The blank-separated fields of a line of the TCP table.
std::vector<std::string_view> table_fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(line.find(' ', i), line.size());
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// A whole field as a number in `base`, else none.
template <typename T>
std::optional<T> table_number(std::string_view field, int base) {
    T n{};
    const auto r = std::from_chars(field.data(), field.data() + field.size(), n, base);
    if (r.ec != std::errc() || r.ptr != field.data() + field.size() || field.empty()) return std::nullopt;
    return n;
}

// "0100007F:1F90": address and port in hex.
std::optional<std::pair<unsigned, unsigned>> table_endpoint(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = table_number<unsigned>(field.substr(0, colon), 16);
    auto port = table_number<unsigned>(field.substr(colon + 1), 16);
    if (!address || !port) return std::nullopt;
    return std::pair{*address, *port};
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return os_error(EINVAL);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return os_error(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program is handed its output pipe as standard output and error,
    // and nothing else of this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return os_error(rc);
    }

    int pidfd = pidfd_of(pid);
    ProcessOutput result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool output_open = true, exited = false, timed_out = false;
    char buf[4096];
    // Until the program has ended (its output may outlive it in a child of its own).
    while (!exited && (pidfd >= 0 || output_open)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{output_open ? out[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            ssize_t got = ::read(out[0], buf, sizeof buf);
            if (got > 0)
                result.standard_output.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                output_open = false;
        }
        if (fds[1].revents) exited = true;
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // What the program wrote just before it ended.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t got; output_open && (got = ::read(out[0], buf, sizeof buf)) > 0;)
        result.standard_output.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (timed_out)
        result.abnormal_end =
            "keine Antwort innerhalb von " + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                                        : std::to_string(limit.count()) + " ms");
    else if (WIFSIGNALED(status))
        result.abnormal_end = "beendet durch Signal " + std::to_string(WTERMSIG(status));
    else
        result.exit_code = WEXITSTATUS(status);
    return result;
}

Result<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return os_error(ec.value());
    return p;
}

std::optional<uid_t> loopback_socket_owner(std::uint16_t local_port, std::uint16_t remote_port) {
    // Read with close-on-exec, which an input file stream does not set.
    std::string text;
    if (int fd = ::open(kTcpTable, O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[8192];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    std::istringstream table(text);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "sl: local rem st tx:rx tr:when retrnsmt uid ...", addresses as
        // hex "address:port".
        const auto f = table_fields(line);
        if (f.size() < 8) continue;
        const auto local = table_endpoint(f[1]), remote = table_endpoint(f[2]);
        const auto state = table_number<unsigned>(f[3], 16);
        const auto uid = table_number<uid_t>(f[7], 10);
        if (!local || !remote || !state || !uid) continue;
        if (local->first != kLoopbackHex || local->second != local_port) continue;
        if (remote_port == 0
                ? *state != kStateListen
                : (*state != kStateEstablished || remote->second != remote_port || remote->first != kLoopbackHex))
            continue;
        return *uid;
    }
    return std::nullopt;
}

}  // namespace vtr::platform
