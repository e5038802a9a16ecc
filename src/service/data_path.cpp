#include "service/data_path.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "link/device_link.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"

namespace vtr::service {

namespace asio = boost::asio;

namespace {

constexpr int kBurst = 64;
// A burst from the TUN device and the answers of one receive burst fit.
constexpr std::size_t kMaxBacklog = 256;
// WireGuard's own default keeps NAT mappings open on a system-wide tunnel.
constexpr std::chrono::seconds kDefaultKeepalive{25};

// The destination of an IP packet from the TUN device, if it is one.
std::optional<asio::ip::address> destination_of(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const int version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(packet.begin() + 16, 4, b.begin());
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (version == 6 && packet.size() >= 40) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(packet.begin() + 24, 16, b.begin());
        return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<DataPath>> DataPath::create(const tunnel::WgConfig& config, int tun_fd) {
    std::unique_ptr<DataPath> path(new DataPath(config, tun_fd));
    wireguard::TunnelConfig t;
    t.static_private = config.private_key;
    t.peer_public = config.public_key;
    t.preshared_key = config.preshared_key;
    t.persistent_keepalive =
        config.persistent_keepalive ? std::chrono::seconds(*config.persistent_keepalive) : kDefaultKeepalive;
    auto engine = wireguard::Tunnel::create(t, path->clock_, path->random_);
    if (!engine) return std::move(engine).error();
    path->engine_ = std::move(engine).value();
    return path;
}

DataPath::~DataPath() = default;

Result<void> DataPath::start(const asio::ip::udp::endpoint& endpoint) {
    platform::UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return platform::os_error(errno);
    int size = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        return platform::os_error(errno);
    udp_fd_ = std::move(fd);
    endpoint_ = endpoint;
    handle(engine_->format_handshake_initiation(out_, wireguard::InitiationPacing::RateLimited));
    return success();
}

void DataPath::send_datagram(std::span<const std::uint8_t> datagram) {
    if (backlog_.empty()) {
        ssize_t n = ::send(udp_fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            // A pending ICMP error fails the send that meets it; the datagram is lost like one in the network.
            note_socket_error(errno);
            return;
        }
    }
    if (backlog_.size() < kMaxBacklog) backlog_.emplace_back(datagram.begin(), datagram.end());
}

void DataPath::on_udp_writable() {
    while (!backlog_.empty()) {
        const auto& d = backlog_.front();
        ssize_t n = ::send(udp_fd_.get(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return;
        if (n < 0) note_socket_error(errno);
        backlog_.pop_front();
    }
}

void DataPath::handle(wireguard::TunnelResult r) {
    for (;;) {
        if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) {
            send_datagram(w->datagram);
            // Packets that waited for the handshake leave now.
            r = engine_->flush_queued(out_);
            continue;
        }
        // Cryptokey routing: the peer may send only from its allowed networks.
        if (auto* p4 = std::get_if<wireguard::WriteToTunnelV4>(&r)) {
            if (tunnel::allowed_ips_contain(config_.allowed_ips, asio::ip::address(asio::ip::address_v4(p4->source))))
                (void)!::write(tun_fd_, p4->packet.data(), p4->packet.size());
        } else if (auto* p6 = std::get_if<wireguard::WriteToTunnelV6>(&r)) {
            if (tunnel::allowed_ips_contain(config_.allowed_ips, asio::ip::address(asio::ip::address_v6(p6->source))))
                (void)!::write(tun_fd_, p6->packet.data(), p6->packet.size());
        } else if (auto* f = std::get_if<wireguard::Failure>(&r)) {
            if (f->error == wireguard::WireGuardError::ConnectionExpired) {
                r = engine_->format_handshake_initiation(out_, wireguard::InitiationPacing::RateLimited);
                continue;
            }
        }
        return;
    }
}

void DataPath::on_tun_readable() {
    for (int i = 0; i < kBurst && backlog_.empty(); ++i) {
        ssize_t n = ::read(tun_fd_, in_.data(), in_.size());
        if (n <= 0) return;
        auto packet = std::span(in_.data(), static_cast<std::size_t>(n));
        // Cryptokey routing outwards: only what the peer may receive goes to it
        // (not, say, the kernel's own IPv6 router solicitations on the link).
        auto destination = destination_of(packet);
        if (!destination || !tunnel::allowed_ips_contain(config_.allowed_ips, *destination)) continue;
        handle(engine_->encapsulate(packet, out_));
    }
}

void DataPath::on_udp_readable() {
    for (int i = 0; i < kBurst; ++i) {
        ssize_t n = ::recv(udp_fd_.get(), in_.data(), in_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) note_socket_error(errno);
            return;
        }
        note_socket_error(0);
        if (n == 0) continue;  // an empty datagram would read as "flush"
        handle(engine_->decapsulate(std::span(in_.data(), static_cast<std::size_t>(n)), out_));
    }
}

void DataPath::on_udp_error() {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(udp_fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) note_socket_error(error);
}

void DataPath::note_socket_error(int error) {
    if (error == last_error_) return;
    last_error_ = error;
    if (error == 0) return;
    log::get(log::kService)
        ->warn("VPN-Endpoint {}: {}", link::endpoint_text(endpoint_.address(), endpoint_.port()),
               platform::os_error_text(error));
}

void DataPath::tick() { handle(engine_->update_timers(out_)); }

StatsMsg DataPath::stats() const {
    auto s = engine_->stats();
    StatsMsg m;
    if (s.time_since_handshake)
        m.handshake_secs_ago = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*s.time_since_handshake).count());
    m.rx_bytes = s.rx_bytes;
    m.tx_bytes = s.tx_bytes;
    return m;
}

}  // namespace vtr::service
