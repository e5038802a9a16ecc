#include "shell/process.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vtr::shell {

namespace {
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }
}  // namespace

Result<std::string> own_executable() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ErrorChain("cannot resolve the program's executable").caused_by(os_error(errno));
    if (static_cast<size_t>(n) >= buf.size()) return ErrorChain("the program's executable path is too long");
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Result<pid_t> spawn_program(const std::string& executable, const std::vector<std::string>& args) {
    // Everything the child touches is prepared before fork: between fork and
    // exec a child of a threaded process may only make plain system calls.
    std::vector<std::string> copy = args.empty() ? std::vector<std::string>{executable} : args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return ErrorChain("Neustart nicht möglich: " + executable).caused_by(os_error(errno));
    if (pid == 0) {
        // The window system connection, sockets and locks stay with this process.
        ::close_range(3, ~0U, 0);
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

void end_process(int code) {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(nullptr);
    ::_exit(code);
}

bool automation_requested(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--automation") return true;
    }
    return false;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    if (args.empty()) return out;
    out.push_back(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--automation") out.push_back(args[i]);
    }
    return out;
}

}  // namespace vtr::shell
