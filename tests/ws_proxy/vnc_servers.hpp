// VNC servers for tests and the benchmark: TigerVNC's Xvnc, and a fake
// server on loopback that greets as told and then echoes or stays silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "testbed/netns.hpp"
#include "testbed/tunnel_bed.hpp"

namespace vtr::testing {

class Xvnc {
public:
    // Xvnc on a free display and port, loopback only, VNC authentication with
    // `password`; optionally an xterm on the display.
    static Result<std::unique_ptr<Xvnc>> start(const std::string& password, const std::string& geometry = "800x600",
                                               bool with_xterm = false);
    ~Xvnc();

    uint16_t port() const { return port_; }
    int display() const { return display_; }

private:
    Xvnc() = default;
    std::filesystem::path dir_;
    std::optional<testbed::Process> server_, xterm_;
    uint16_t port_ = 0;
    int display_ = 0;
};

// Xvnc inside the plant namespace of a tunnel bed, listening on port 5900 of
// every address there (the plant's tunnel address among them); it stops with
// the bed. `dir` holds its password file.
Result<void> start_plant_xvnc(testbed::TunnelBed& bed, const std::string& password, const std::string& geometry,
                              const std::filesystem::path& dir);

// A loopback port nobody listens on (just released by the system).
uint16_t free_port();

// A server on 127.0.0.1 that writes `greeting` to every connection, then
// echoes what it receives (Echo), keeps the connection open (Silent), or
// closes it (Close). Runs on the program's runtime.
class FakeVncServer {
public:
    enum class Mode { Echo, Silent, Close };
    explicit FakeVncServer(std::string greeting = "RFB 003.008\n", Mode mode = Mode::Echo);
    ~FakeVncServer();

    uint16_t port() const;
    int connections() const;
    // Closes every connection it holds (the device ends its side).
    void close_all();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vtr::testing
