// libFuzzer entry for the in-process tunnel's delivery of decrypted packets:
// a tunnel started as the program starts one (its task, its UDP socket, the
// shared user-space stack) against a peer that the harness plays on
// loopback with an engine of its own (static keys key_from(1) for the
// tunnel and key_from(2) for the peer). The peer encrypts the fuzzer's IP
// packets and sends them; the stack answers what reaches it (an echo
// request, a TCP segment to a port nobody listens on), always to the
// packet's source.
//
// The tunnel's addresses are 10.8.0.2/24 and fd00:0:0:8::2/64, its
// AllowedIPs 10.8.0.77/24 (host bits kept) and fd00:0:0:8::/64. The input
// is IP packets, each a two-byte length (big-endian) and its bytes.
//
// Check beyond the sanitizers, against a prefix match of the harness's own:
// everything that comes back goes to an allowed address, so nothing from
// outside AllowedIPs reached the stack.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/runtime.hpp"
#include "tunnel/tunnel_task.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/packet_fuzz.hpp"
#include "wireguard/timers.hpp"
#include "wireguard/tunnel.hpp"

namespace {

using namespace vtr;
namespace asio = boost::asio;
using namespace wireguard::fuzz;

[[noreturn]] void fault() { __builtin_trap(); }

bool allowed_destination(const Packet& p) {
    static constexpr std::uint8_t kV4[] = {10, 8, 0, 77};
    static constexpr std::uint8_t kV6[] = {0xfd, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    if (p.size() >= 20 && p[0] >> 4 == 4) return prefix_equal(kV4, destination_of(p), 24);
    if (p.size() >= 40 && p[0] >> 4 == 6) return prefix_equal(kV6, destination_of(p), 64);
    return false;
}

class Peer {
public:
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        asio::ip::udp::endpoint self(asio::ip::address_v4::loopback(), 0);
        if (fd_ < 0 || ::bind(fd_, self.data(), static_cast<socklen_t>(self.size())) != 0) fault();
        socklen_t len = static_cast<socklen_t>(self.capacity());
        ::getsockname(fd_, self.data(), &len);

        wireguard::TunnelConfig pc;
        pc.static_private = key_from(2);
        pc.peer_public = wireguard::public_key_of(key_from(1));
        auto engine = wireguard::Tunnel::create(pc, clock_, random_);
        if (!engine) fault();
        engine_ = std::move(engine).value();

        tunnel::WgConfig config;
        config.private_key = key_from(1);
        config.public_key = wireguard::public_key_of(key_from(2));
        config.addresses = {{asio::ip::make_address("10.8.0.2"), 24}, {asio::ip::make_address("fd00:0:0:8::2"), 64}};
        config.allowed_ips = {{asio::ip::make_address("10.8.0.77"), 24}, {asio::ip::make_address("fd00:0:0:8::"), 64}};
        config.endpoint = "127.0.0.1:" + std::to_string(self.port());
        std::promise<Result<std::shared_ptr<tunnel::TunnelHandle>>> started;
        auto handle = started.get_future();
        asio::co_spawn(
            runtime::runtime(),
            [&]() -> asio::awaitable<void> { started.set_value(co_await tunnel::start_tunnel(config, {})); },
            asio::detached);
        // The handshake, answered while the set-up waits for it.
        while (handle.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            pump(std::chrono::milliseconds(10));
        auto h = handle.get();
        if (!h) fault();
        handle_ = std::move(h).value();
    }

    void send(const Packet& p) {
        auto r = engine_->encapsulate(p, out_);
        if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) send_datagram(w->datagram);
    }

    // Takes the tunnel's datagrams until `quiet` passes without one: answers
    // its handshakes, returns the packets.
    std::vector<Packet> pump(std::chrono::milliseconds quiet) {
        std::vector<Packet> packets;
        timeval tv{0, static_cast<suseconds_t>(quiet.count() * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::uint8_t> in(65536);
        for (;;) {
            asio::ip::udp::endpoint from;
            socklen_t len = static_cast<socklen_t>(from.capacity());
            const ssize_t n = ::recvfrom(fd_, in.data(), in.size(), 0, from.data(), &len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return packets;
            tunnel_ = from;
            peer_receives(
                *engine_, std::span(in.data(), static_cast<std::size_t>(n)), out_,
                [this](std::span<const std::uint8_t> d) { send_datagram(d); }, packets);
        }
    }

private:
    void send_datagram(std::span<const std::uint8_t> d) {
        while (::sendto(fd_, d.data(), d.size(), 0, tunnel_.data(), static_cast<socklen_t>(tunnel_.size())) < 0 &&
               errno == EINTR) {}
    }

    int fd_ = -1;
    asio::ip::udp::endpoint tunnel_;
    wireguard::SystemClock clock_;
    wireguard::SystemRandom random_;
    std::unique_ptr<wireguard::Tunnel> engine_;
    std::shared_ptr<tunnel::TunnelHandle> handle_;
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65536 + 64);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Peer peer;
    for (std::size_t at = 0, sent = 0; at + 2 <= size && sent < 16; ++sent) {
        const std::size_t n = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        peer.send(Packet(data + at + 2, data + at + 2 + std::min(n, kLongestPacket)));
        at += 2 + n;
    }
    for (const Packet& p : peer.pump(std::chrono::milliseconds(3)))
        if (!allowed_destination(p)) fault();
    return 0;
}
