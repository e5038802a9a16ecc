// A test bed of network namespaces: peers (wireguard-go, servers) run inside namespaces
// the test creates and removes, joined by veth pairs, so tests never touch the host's
// own network. Needs root; callers skip when has_root() is false.
//
// Names are the caller's; unique_name() gives names that parallel runs do not share
// (interface names are limited to 15 characters, and wireguard-go's control sockets
// in /var/run/wireguard are shared by all namespaces).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace vtr::testbed {

bool has_root();
// True when `program` is found on PATH.
bool has_program(const std::string& program);
// `prefix` followed by a number unique to this process and call; at most 15 characters
// for a prefix of up to 4.
std::string unique_name(const std::string& prefix);

struct CommandOutput {
    int exit_code = -1;  // -1 when the program could not be run or was killed
    std::string output;  // standard output and standard error together
};

// Runs `argv` (no shell) and waits for it.
CommandOutput run_command(const std::vector<std::string>& argv);
// Like run_command, but a nonzero exit is an error naming the command and its output.
Result<void> run_checked(const std::vector<std::string>& argv);

// A child process; stopped (SIGTERM, then SIGKILL) when the object goes.
class Process {
public:
    // Starts `argv` with `extra_env` ("NAME=value") added; output goes to `log_path`
    // (or nowhere when empty).
    static Result<Process> start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                                 const std::string& log_path = {});
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // The exit code once the process has ended, without waiting.
    std::optional<int> poll();
    // Waits up to `limit` for the end; the exit code, or nothing on timeout.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void stop();

private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

class NetNamespace {
public:
    static Result<NetNamespace> create(const std::string& name);
    NetNamespace(NetNamespace&& other) noexcept;
    NetNamespace& operator=(NetNamespace&& other) = delete;
    ~NetNamespace();  // removes the namespace and every interface in it

    const std::string& name() const { return name_; }
    // `argv` run inside the namespace.
    std::vector<std::string> exec_argv(const std::vector<std::string>& argv) const;
    CommandOutput run(const std::vector<std::string>& argv) const { return run_command(exec_argv(argv)); }
    Result<void> run_checked(const std::vector<std::string>& argv) const {
        return testbed::run_checked(exec_argv(argv));
    }
    // Runs `body` on a new thread that has entered this namespace (sockets it opens
    // live there) and waits for it.
    Result<void> run_inside(const std::function<void()>& body) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// A veth pair between two namespaces, each end with an address ("10.1.0.1/24") and up.
Result<void> connect_veth(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                          const std::string& b_address);

// wireguard-go running as interface `ifname` inside a namespace.
class WireGuardGo {
public:
    // Starts it, applies `config` (wg setconf format), adds `addresses` to the interface
    // and brings it up.
    static Result<WireGuardGo> start(const NetNamespace& ns, const std::string& ifname, const std::string& config,
                                     const std::vector<std::string>& addresses);
    WireGuardGo(WireGuardGo&& o) noexcept
        : ns_(std::move(o.ns_)), ifname_(std::exchange(o.ifname_, {})), process_(std::move(o.process_)) {}
    ~WireGuardGo();

    // `wg ARGS...` against this interface's namespace, e.g. {"set", ifname, "peer", ...}.
    Result<void> wg(const std::vector<std::string>& args) const;
    const std::string& ifname() const { return ifname_; }
    // The interface's state as `wg show` prints it, for failure messages.
    std::string show() const;
    // The process, for its CPU time.
    pid_t pid() const { return process_.pid(); }
    // Bytes received from and sent to all peers so far.
    struct Transfer {
        uint64_t received = 0;
        uint64_t sent = 0;
    };
    Result<Transfer> transfer() const;

private:
    WireGuardGo(std::string ns, std::string ifname, Process process)
        : ns_(std::move(ns)), ifname_(std::move(ifname)), process_(std::move(process)) {}
    std::string ns_;
    std::string ifname_;
    Process process_;
};

}  // namespace vtr::testbed
