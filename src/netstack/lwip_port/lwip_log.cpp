// lwIP's diagnostics and assertions, through the program's log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "netstack/lwip_port/core_check.h"

namespace {

vtr_lwip_core_check_fn core_check = nullptr;

}  // namespace

extern "C" void vtr_lwip_set_core_check(vtr_lwip_core_check_fn check) { core_check = check; }

extern "C" void vtr_lwip_diag(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // Cuts a longer message to 511 characters plus the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes in as an argument, so braces in lwIP's text are not taken for
    // placeholders.
    vtr::log::get(vtr::log::kTunnel)->debug("lwIP: {}", line);
}

extern "C" void vtr_lwip_assert_failed(const char* message, const char* file, int line) {
    auto logger = vtr::log::get(vtr::log::kTunnel);
    logger->error("lwIP-Zusicherung verletzt: {} ({}:{})", message, file, line);
    // abort() runs no destructors, so buffered log lines have to be written out before it.
    logger->flush();
    // Also where no log sink is installed yet: this is the last word.
    std::fprintf(stderr, "lwIP-Zusicherung verletzt: %s (%s:%d)\n", message, file, line);
    std::abort();
}

extern "C" void vtr_lwip_assert_core_locked(void) {
    // Only a registered check that answers 0 aborts; the call does not return then.
    if (core_check != nullptr && core_check() == 0) {
        vtr_lwip_assert_failed("lwIP used outside the network stack's strand", __FILE__, __LINE__);
    }
}
