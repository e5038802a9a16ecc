// The process entry: the VPN service mode or the desktop program.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/open_files.hpp"
#include "service/service_session.hpp"

#ifdef VANTIRO_WITH_SHELL
#include "shell/shell.hpp"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    vtr::platform::raise_open_file_limit();
    if (auto service = vtr::lib::service_mode(args)) {
        int code = vtr::service::vpn_service_main(service->port, service->token);
        std::fflush(nullptr);
        _exit(code);
    }
#ifdef VANTIRO_WITH_SHELL
    return vtr::shell::run_desktop(args);
#else
    std::fputs("Fehler beim Starten von Vantiro: this build has no desktop shell\n", stderr);
    return 101;
#endif
}
