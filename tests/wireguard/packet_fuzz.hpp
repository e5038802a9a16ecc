// What the fuzz targets of the decrypted-packet paths (the in-process tunnel
// and the VPN service) share: fixed keys, the longest packet, IP prefix and
// address reading, and the peer's engine taking a datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace vtr::wireguard::fuzz {

using Packet = std::vector<std::uint8_t>;

// Encrypted, the longest still fits one UDP datagram.
inline constexpr std::size_t kLongestPacket = 65400;

inline Key key_from(std::uint8_t seed) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(seed * 31 + i);
    return k;
}

// Whether the first `bits` bits of `a` and `b` are the same.
inline bool prefix_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned bits) {
    for (unsigned bit = 0; bit < bits; ++bit) {
        const std::uint8_t mask = std::uint8_t(0x80 >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
}

// The addresses of an IPv4 (at least 20 bytes) or IPv6 (at least 40) packet.
inline std::span<const std::uint8_t> source_of(const Packet& p) {
    return p[0] >> 4 == 4 ? std::span(p).subspan(12, 4) : std::span(p).subspan(8, 16);
}
inline std::span<const std::uint8_t> destination_of(const Packet& p) {
    return p[0] >> 4 == 4 ? std::span(p).subspan(16, 4) : std::span(p).subspan(24, 16);
}

// What the peer's `engine` makes of one `datagram` the other side sent: each
// datagram it answers with goes to `send`, and so does what it had queued
// behind it; a packet it decrypts is appended to `packets`.
template <typename Send>
void peer_receives(Tunnel& engine, Bytes datagram, std::span<std::uint8_t> out, Send&& send,
                   std::vector<Packet>& packets) {
    auto r = engine.decapsulate(datagram, out);
    for (;;) {
        if (auto* w = std::get_if<WriteToNetwork>(&r)) {
            send(std::span<const std::uint8_t>(w->datagram));
            r = engine.flush_queued(out);
            continue;
        }
        if (auto* p4 = std::get_if<WriteToTunnelV4>(&r)) packets.emplace_back(p4->packet.begin(), p4->packet.end());
        if (auto* p6 = std::get_if<WriteToTunnelV6>(&r)) packets.emplace_back(p6->packet.begin(), p6->packet.end());
        return;
    }
}

}  // namespace vtr::wireguard::fuzz
