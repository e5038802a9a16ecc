// The process-level pieces of the desktop start-up that need no window.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error/error.hpp"

namespace vtr::shell {

// The program's own executable as the kernel knows it (/proc/self/exe), read
// at start so that a restart runs this program even if argv[0] names another
// file or the path is no longer what PATH resolves.
Result<std::string> own_executable();

// Starts `executable` with `args` (program path first) as a new process that
// inherits only standard input, output and error; answers its process id.
// A restart starts the program this way and then ends this process.
Result<pid_t> spawn_program(const std::string& executable, const std::vector<std::string>& args);

// Ends the process at once with `code`, after flushing the log and the
// standard streams. Network threads may still run when the window loop ends;
// ending without teardown keeps them from crashing the exit.
[[noreturn]] void end_process(int code);

// True when the arguments after the program path contain "--automation",
// the switch with which WebKitWebDriver starts the program.
bool automation_requested(const std::vector<std::string>& args);

// The command line of a restart: the program path and the program's own
// options of `args` ("--automation"), in their order; a start-up file and
// anything else the first start was given are left out, so that the new
// program does not open them again.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

}  // namespace vtr::shell
