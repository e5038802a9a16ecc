/*
 * Runs external programs and builds network namespaces, veth links and wireguard-go peers by
 * driving the ip and wg tools. Short commands go through run_command(), which gathers their output
 * and waits; long-lived ones go through Process::start(), whose object owns the child and its
 * process group until stop(). NetNamespace prefixes commands with ip netns exec, and WireGuardGo
 * holds a Process started that way. Each owner cleans up in its destructor, and a moved-from one
 * is marked by pid -1 or an empty name so that cleanup happens once. A namespace must outlive the
 * peers in it, because they keep only its name.
 */
#include "testbed/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace vtr::testbed {
namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// The pointers borrow the strings of argv, so the vector must stay alive and unchanged until the
// exec or spawn is done. The closing null marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// A child ended by a signal has no exit code and gives -1, the same value as one that never ran.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool has_root() { return geteuid() == 0; }

bool has_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/sbin" the first pass finds the colon at 8 and tests "/usr/bin", the next
    // starts at 9 and ends at npos. A trailing colon leaves start equal to the size, which gives
    // an empty part that is skipped.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

std::string unique_name(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    // Process 1234567 asking first for "va" gets "va234567x0". The number takes at most 6 + 1 + 3
    // = 10 characters, which keeps a four-letter prefix within the limit for interface names.
    return prefix + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter++ % 1000);
}

CommandOutput run_command(const std::vector<std::string>& argv) {
    CommandOutput result;
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading, or the loop below would never see end
    // of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.output = os_error(rc);
        return result;
    }
    char buf[4096];
    // Reading until end of file comes before waitpid: a child with more output than the pipe holds
    // would block in write and never exit. A read cut short by a signal is tried again.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buf, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exit_code = exit_code_of(status);
    return result;
}

Result<void> run_checked(const std::vector<std::string>& argv) {
    CommandOutput r = run_command(argv);
    if (r.exit_code != 0)
        return ErrorChain("command failed: " + joined(argv))
            .caused_by("exit " + std::to_string(r.exit_code) + ": " + r.output);
    return success();
}

Result<Process> Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                               const std::string& log_path) {
    if (argv.empty()) return ErrorChain("no program given");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string target = log_path.empty() ? "/dev/null" : log_path;
    auto args = c_argv(argv);
    auto envp = c_argv(env);
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) close(out);
        if (in >= 0) close(in);
        return ErrorChain("cannot start " + argv[0]).caused_by(os_error(errno));
    }
    // This pipe tells a failed exec from a good one. Both ends close on exec, so success reads as
    // end of file, while a failed execvpe writes its errno as one int.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return ErrorChain("cannot start " + argv[0]).caused_by(os_error(errno));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A peer must not outlive a test that crashed or was killed: it gets
        // SIGKILL when the thread that started it ends. Its own process group
        // lets stop() end what it forked in turn.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvpe(args[0], args.data(), envp.data());
        int err = errno;
        [[maybe_unused]] ssize_t w = write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(out);
    close(in);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return ErrorChain("cannot start " + argv[0]).caused_by(os_error(errno));
    }
    int err = 0;
    const bool failed = read(report[0], &err, sizeof err) == sizeof err;
    close(report[0]);
    if (failed) {
        waitpid(pid, nullptr, 0);
        return ErrorChain("cannot start " + argv[0]).caused_by(os_error(err));
    }
    return Process(pid);
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), exit_code_(other.exit_code_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        exit_code_ = other.exit_code_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { stop(); }

std::optional<int> Process::poll() {
    // A child can be reaped only once, so its code is kept and later calls answer from it. Callers
    // test whether a value is present: a code of 0 also means ended.
    if (exit_code_ || pid_ < 0) return exit_code_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = exit_code_of(status);
    return exit_code_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exit_code_;
}

void Process::stop() {
    if (pid_ < 0 || poll()) {
        if (pid_ > 0) kill(-pid_, SIGKILL);  // what it left behind in its group
        return;
    }
    // A negative id addresses the whole group that the child made with setpgid, so descendants
    // still in it get the signal too. After three seconds without an exit SIGKILL follows, which
    // cannot be ignored, so the plain waitpid returns.
    kill(-pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(3))) {
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exit_code_ = -1;
    }
}

Result<NetNamespace> NetNamespace::create(const std::string& name) {
    if (auto r = testbed::run_checked({"ip", "netns", "add", name}); !r)
        return std::move(r).error().context("cannot create network namespace " + name);
    // From here ns owns the namespace, so a failure below removes it again.
    NetNamespace ns(name);
    if (auto r = ns.run_checked({"ip", "link", "set", "lo", "up"}); !r) return std::move(r).error();
    return ns;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

NetNamespace::~NetNamespace() {
    if (!name_.empty()) run_command({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::exec_argv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Result<void> NetNamespace::run_inside(const std::function<void()>& body) const {
    const std::string path = "/var/run/netns/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorChain("cannot open " + path).caused_by(os_error(errno));
    int entered = 0;
    // setns changes only the calling thread's namespace, so a fresh thread keeps the test's own untouched.
    std::thread worker([&] {
        // errno belongs to the worker thread, so it is carried out in entered, which is read only
        // after join. body does not run when setns fails.
        entered = setns(fd, CLONE_NEWNET) == 0 ? 0 : errno;
        if (entered == 0) body();
    });
    worker.join();
    close(fd);
    if (entered != 0) return ErrorChain("cannot enter network namespace " + name_).caused_by(os_error(entered));
    return success();
}

Result<void> connect_veth(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                          const std::string& b_address) {
    // Both ends are made in a, so the two names have to differ even though b_if moves to b at
    // once.
    const std::string a_if = unique_name("va"), b_if = unique_name("vb");
    if (auto r = a.run_checked({"ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if}); !r)
        return std::move(r).error().context("cannot create veth pair");
    if (auto r = a.run_checked({"ip", "link", "set", b_if, "netns", b.name()}); !r) return std::move(r).error();
    // Addresses come after the move, because an interface loses its addresses and goes down when
    // it changes namespace.
    for (auto [ns, ifname, address] : {std::tuple{&a, a_if, a_address}, std::tuple{&b, b_if, b_address}}) {
        if (auto r = ns->run_checked({"ip", "addr", "add", address, "dev", ifname}); !r) return std::move(r).error();
        if (auto r = ns->run_checked({"ip", "link", "set", ifname, "up"}); !r) return std::move(r).error();
    }
    return success();
}

Result<WireGuardGo> WireGuardGo::start(const NetNamespace& ns, const std::string& ifname, const std::string& config,
                                       const std::vector<std::string>& addresses) {
    const std::string socket_path = "/var/run/wireguard/" + ifname + ".sock";
    const std::string log_path = "/tmp/" + ifname + ".log";
    // The names hold the process id: a socket of that name is left from a bed
    // that was killed, and would pass for the new one's before it is there.
    unlink(socket_path.c_str());
    // -f keeps wireguard-go in the foreground, so the process tracked here is the one that serves
    // the interface.
    auto process = Process::start(ns.exec_argv({"wireguard-go", "-f", ifname}),
                                  {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"}, log_path);
    if (!process) return std::move(process).error().context("cannot start wireguard-go");
    // Owned by wg from this point, the process is stopped and its socket and log removed on every
    // early return.
    WireGuardGo wg(ns.name(), ifname, std::move(process.value()));

    struct stat st;
    // The socket shows that the peer takes configuration. The wait is up to 500 times 10 ms, about
    // 5 seconds, and stops early if the process has ended.
    for (int i = 0; i < 500 && stat(socket_path.c_str(), &st) != 0; ++i) {
        if (wg.process_.poll()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stat(socket_path.c_str(), &st) != 0) {
        std::ifstream log(log_path);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return ErrorChain("wireguard-go did not open " + socket_path).caused_by(text);
    }

    const std::string config_path = "/tmp/" + ifname + ".conf";
    {
        // config holds a private key, hence mode 0600 for a new file; it is deleted right after wg
        // has read it, whether or not that worked.
        const int fd = open(config_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return ErrorChain("cannot write " + config_path).caused_by(os_error(errno));
        const bool written = write(fd, config.data(), config.size()) == ssize_t(config.size());
        close(fd);
        if (!written) return ErrorChain("cannot write " + config_path);
    }
    auto applied = wg.wg({"setconf", ifname, config_path});
    unlink(config_path.c_str());
    if (!applied) return std::move(applied).error();
    for (const auto& address : addresses)
        if (auto r = ns.run_checked({"ip", "addr", "add", address, "dev", ifname}); !r) return std::move(r).error();
    if (auto r = ns.run_checked({"ip", "link", "set", ifname, "up"}); !r) return std::move(r).error();
    return wg;
}

WireGuardGo::~WireGuardGo() {
    if (ifname_.empty()) return;
    process_.stop();
    unlink(("/var/run/wireguard/" + ifname_ + ".sock").c_str());
    unlink(("/tmp/" + ifname_ + ".log").c_str());
}

Result<void> WireGuardGo::wg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv);
}

Result<WireGuardGo::Transfer> WireGuardGo::transfer() const {
    auto out = run_command({"ip", "netns", "exec", ns_, "wg", "show", ifname_, "transfer"});
    if (out.exit_code != 0) return ErrorChain("wg show transfer failed").caused_by(out.output);
    Transfer t;
    std::istringstream lines(out.output);
    std::string peer;
    uint64_t rx = 0, tx = 0;
    // Each line holds a peer key and two counts. Peers with 100 20 and 50 5 give 150 received and
    // 25 sent; with no peers both stay 0.
    while (lines >> peer >> rx >> tx) {
        t.received += rx;
        t.sent += tx;
    }
    return t;
}

std::string WireGuardGo::show() const {
    return run_command({"ip", "netns", "exec", ns_, "wg", "show", ifname_}).output;
}

}  // namespace vtr::testbed
