// libFuzzer entry for the system-wide tunnel's packet path: what the peer
// sends, once decrypted, reaches the TUN device only from the peer's allowed
// networks, and what the TUN device gives goes to the peer only for them.
// The service's DataPath runs as in the service, over a packet socket pair in
// place of the TUN device and a loopback UDP socket to the harness, which
// plays the peer with an engine of its own (static keys key_from(1) for the
// service and key_from(2) for the peer, as in the datagram target).
//
// The input: the prefix length of the allowed IPv4 network (of 10.8.0.77,
// host bits kept; 0xff: none, otherwise taken modulo 33), that of the IPv6
// network (of fd00:0:0:8::77; 0xff: none, otherwise modulo 129), then IP
// packets, each a two-byte length (big-endian) and its bytes. Every packet
// goes both ways: encrypted by the peer, and into the TUN side.
//
// Checks beyond the sanitizers, against a prefix match of the harness's own:
// the TUN side gets exactly the well-formed packets from allowed sources,
// each whole (as far as its padding to a block lets it) and in order; the peer gets only packets for allowed
// destinations.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "service/data_path.hpp"
#include "tunnel/wg_config.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/packet_fuzz.hpp"
#include "wireguard/timers.hpp"
#include "wireguard/tunnel.hpp"

namespace {

using namespace vtr;
namespace asio = boost::asio;
using namespace wireguard::fuzz;

[[noreturn]] void fault() { __builtin_trap(); }

struct Network {
    std::vector<std::uint8_t> addr;  // 4 or 16 bytes
    unsigned prefix = 0;
};

bool contains(const std::vector<Network>& nets, std::span<const std::uint8_t> addr) {
    for (const Network& n : nets) {
        if (n.addr.size() == addr.size() && prefix_equal(n.addr, addr, n.prefix)) return true;
    }
    return false;
}

// The packet's own length by its IP header, none when the header does not
// fit or claims more than there is.
std::optional<std::size_t> ip_length(const Packet& p) {
    if (p.empty()) return std::nullopt;
    if (p[0] >> 4 == 4 && p.size() >= 20) {
        const std::size_t total = std::size_t(p[2]) << 8 | p[3];
        if (total >= 20 && total <= p.size()) return total;
    }
    if (p[0] >> 4 == 6 && p.size() >= 40) {
        const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
        if (total <= p.size()) return total;
    }
    return std::nullopt;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<Packet> receive_all(int fd) {
    std::vector<Packet> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return out;
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
}

void send_to(int fd, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) {
    while (::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())) < 0 &&
           errno == EINTR) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<Network> allowed;
    tunnel::WgConfig config;
    if (data[0] != 0xff) {
        allowed.push_back({{10, 8, 0, 77}, data[0] % 33u});
        config.allowed_ips.push_back({asio::ip::make_address("10.8.0.77"), std::uint8_t(data[0] % 33)});
    }
    if (data[1] != 0xff) {
        allowed.push_back({{0xfd, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x77}, data[1] % 129u});
        config.allowed_ips.push_back({asio::ip::make_address("fd00:0:0:8::77"), std::uint8_t(data[1] % 129)});
    }
    std::vector<Packet> packets;
    for (std::size_t at = 2; at + 2 <= size && packets.size() < 16;) {
        const std::size_t n = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        // Encrypted, the longest still fits one UDP datagram.
        packets.emplace_back(data + at + 2, data + at + 2 + std::min<std::size_t>(n, kLongestPacket));
        at += 2 + n;
    }

    config.private_key = key_from(1);
    config.public_key = wireguard::public_key_of(key_from(2));
    config.addresses.push_back({asio::ip::make_address("10.8.0.2"), 24});

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) fault();
    Fd service_tun{pair[0]}, device{pair[1]};
    Fd peer_socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    asio::ip::udp::endpoint peer(asio::ip::address_v4::loopback(), 0);
    if (::bind(peer_socket.fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) fault();
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    ::getsockname(peer_socket.fd, peer.data(), &len);

    auto path = service::DataPath::create(config, service_tun.fd);
    if (!path) fault();
    if (!(*path)->start(peer)) fault();
    asio::ip::udp::endpoint service_end;
    len = static_cast<socklen_t>(service_end.capacity());
    ::getsockname((*path)->udp_fd(), service_end.data(), &len);

    wireguard::SystemClock clock;
    wireguard::SystemRandom random;
    wireguard::TunnelConfig pc;
    pc.static_private = key_from(2);
    pc.peer_public = wireguard::public_key_of(key_from(1));
    auto engine = wireguard::Tunnel::create(pc, clock, random);
    if (!engine) fault();
    std::vector<std::uint8_t> out(65536 + 64);

    // What the peer's engine makes of the service's datagrams: answers go
    // back, packets are collected.
    std::vector<Packet> at_peer;
    auto peer_takes = [&] {
        for (const Packet& d : receive_all(peer_socket.fd)) {
            peer_receives(
                **engine, d, out, [&](std::span<const std::uint8_t> a) { send_to(peer_socket.fd, a, service_end); },
                at_peer);
        }
    };
    // The handshake: the service's initiation, the peer's response, the
    // service's keep-alive that confirms the session to the peer.
    for (int round = 0; round < 3; ++round) {
        peer_takes();
        (*path)->on_udp_readable();
    }
    if (!(*engine)->stats().time_since_handshake) fault();

    // One packet at a time, so that no socket buffer on the way overflows.
    std::vector<Packet> expected_at_tun, at_tun;
    for (const Packet& p : packets) {
        auto r = (*engine)->encapsulate(p, out);
        auto* w = std::get_if<wireguard::WriteToNetwork>(&r);
        if (!w) fault();
        send_to(peer_socket.fd, w->datagram, service_end);
        (*path)->on_udp_readable();
        for (Packet& got : receive_all(device.fd)) at_tun.push_back(std::move(got));
        // What the peer sent is the packet and its zero padding to a whole
        // block, of which the packet's own length is delivered.
        Packet sent = p;
        sent.resize((p.size() + 15) / 16 * 16, 0);
        if (auto n = ip_length(sent); n && contains(allowed, source_of(sent)))
            expected_at_tun.emplace_back(sent.begin(), sent.begin() + *n);
    }
    if (at_tun != expected_at_tun) fault();

    for (const Packet& p : packets) {
        if (!p.empty()) ::send(device.fd, p.data(), p.size(), MSG_DONTWAIT);
        (*path)->on_tun_readable();
        peer_takes();
    }
    for (const Packet& p : at_peer)
        if (!ip_length(p) || !contains(allowed, destination_of(p))) fault();
    return 0;
}
