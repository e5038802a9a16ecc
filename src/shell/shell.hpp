// The desktop program: logger, shell, built-in configuration, setup step and
// window loop.
#pragma once

#include <string>
#include <vector>

namespace vtr::shell {

// Runs the desktop start-up with the command line (program path first) and
// ends the process: 0 when the last window has closed, 101 when start-up
// fails (the reason on standard error), 0 at once when another instance took
// this start over. Does not return.
[[noreturn]] int run_desktop(const std::vector<std::string>& args);

}  // namespace vtr::shell
