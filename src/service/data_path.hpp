// The service's packet path: TUN device <-> WireGuard engine <-> UDP socket
// to the endpoint. Driven by the service's own poll loop on one thread; no
// call blocks. A full socket buffer holds datagrams back (and the loop stops
// reading the TUN device until it drains) rather than losing what the engine
// has already counted; a full TUN queue drops, as a network adapter would.
// An error the socket reports (an ICMP error for a connected UDP socket,
// such as port unreachable from a dead endpoint) is read and logged once
// per change; WireGuard's timers go on retrying the handshake.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "error/error.hpp"
#include "platform/unique_fd.hpp"
#include "service/msg.hpp"
#include "tunnel/wg_config.hpp"
#include "wireguard/tunnel.hpp"

namespace vtr::service {

class DataPath {
public:
    // The engine for the configuration's one peer; "{}" is the engine's reason.
    static Result<std::unique_ptr<DataPath>> create(const tunnel::WgConfig& config, int tun_fd);
    ~DataPath();

    // The UDP socket towards the endpoint (non-blocking), and the first
    // handshake initiation. The system's error text on failure.
    Result<void> start(const boost::asio::ip::udp::endpoint& endpoint);

    int udp_fd() const { return udp_fd_.get(); }
    int tun_fd() const { return tun_fd_; }

    // Datagrams held back by a full socket buffer: the loop then waits for
    // the socket to be writable and reads no packets from the TUN device.
    bool backlogged() const { return !backlog_.empty(); }
    void on_udp_writable();

    // Everything waiting on either side, in bursts.
    void on_tun_readable();
    void on_udp_readable();
    // POLLERR on the UDP socket: takes the pending error, which would
    // otherwise keep poll() returning at once.
    void on_udp_error();
    // The engine's timers; call every 250 ms or so.
    void tick();

    // Handshake age and the engine's byte counts, for the stats report.
    StatsMsg stats() const;

private:
    DataPath(const tunnel::WgConfig& config, int tun_fd) : config_(config), tun_fd_(tun_fd) {}
    void send_datagram(std::span<const std::uint8_t> datagram);
    void handle(wireguard::TunnelResult r);
    // Logs `error` when it differs from the last one; 0 when the endpoint answered.
    void note_socket_error(int error);

    tunnel::WgConfig config_;
    int tun_fd_;
    platform::UniqueFd udp_fd_;
    boost::asio::ip::udp::endpoint endpoint_;
    int last_error_ = 0;
    wireguard::SystemClock clock_;
    wireguard::SystemRandom random_;
    std::unique_ptr<wireguard::Tunnel> engine_;
    std::deque<std::vector<std::uint8_t>> backlog_;
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65536);
};

}  // namespace vtr::service
