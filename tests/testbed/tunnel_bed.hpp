// A plant behind wireguard-go, for tests of the in-process tunnel and what
// runs through it: a namespace "plant" with wireguard-go (tunnel address
// 10.8.0.1/24) and TCP services on it, joined by a veth pair to a namespace
// "program" in which the test process's runtime threads live.
//
// enter_program_namespace() must run on the main thread before anything
// creates threads (the runtime's threads inherit the namespace), so a test
// binary builds the bed in a ::testing::Environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/netns.hpp"

namespace vtr::testbed {

struct WgKeyPair {
    std::string private_key;  // Base64
    std::string public_key;
};
WgKeyPair make_wg_keys();

class TunnelBed {
public:
    // Why the bed cannot run here, or none.
    static std::optional<std::string> missing_requirement();

    static Result<std::unique_ptr<TunnelBed>> create();
    ~TunnelBed();

    // Moves the calling thread into the program namespace.
    Result<void> enter_program_namespace();

    // The program's WireGuard configuration for the plant.
    std::string program_config(const std::string& allowed_ips = "10.8.0.0/24") const;
    // The same keys, but an endpoint where nobody answers.
    std::string silent_peer_config() const;

    const NetNamespace& plant() const { return *plant_; }
    // Starts a program inside the plant namespace (for servers); it stops with the bed.
    Result<void> serve(const std::vector<std::string>& argv);
    // Restarts wireguard-go with the same keys: the peer loses its sessions
    // but keeps the program's last endpoint, so traffic from the plant side
    // makes it start a new handshake.
    Result<void> restart_peer();

    // For comparisons: `megabytes` MB from a Linux TCP client in the program
    // namespace through a second wireguard-go peer (10.8.0.3) into the sink.
    struct StreamFigures {
        double seconds = 0;
        double megabytes_per_second = 0;
    };
    // `endpoint` is where that peer sends (default: the plant's own).
    Result<StreamFigures> reference_stream(std::size_t megabytes, const std::string& endpoint = {});
    // The same the other way: `megabytes` MB from the source to that client.
    Result<StreamFigures> reference_download(std::size_t megabytes, const std::string& endpoint = {});
    // The second peer, once a reference stream has started it.
    const WireGuardGo* reference_peer() const { return reference_peer_ ? &*reference_peer_ : nullptr; }

    // "10.77.x.1:51820", and the veth address alone.
    std::string plant_endpoint() const { return plant_veth_address_ + ":51820"; }
    const std::string& plant_veth_address() const { return plant_veth_address_; }

    static constexpr const char* kPlantTunnelAddress = "10.8.0.1";
    static constexpr int kEchoPort = 7;       // echoes every byte, ends after the client's FIN
    static constexpr int kSinkPort = 9009;    // discards everything
    static constexpr int kSourcePort = 9010;  // sends zeros until the client closes
    static constexpr int kClosedPort = 9;     // nothing listens

private:
    TunnelBed() = default;
    Result<void> start_peer();
    Result<StreamFigures> reference_transfer(std::size_t megabytes, const std::string& endpoint, bool upload);

    std::optional<NetNamespace> plant_, program_;
    std::optional<WireGuardGo> peer_, reference_peer_;
    std::vector<Process> servers_;
    WgKeyPair plant_keys_, program_keys_;
    std::string ifname_;
    std::string plant_veth_address_;
};

}  // namespace vtr::testbed
