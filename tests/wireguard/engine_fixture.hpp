// Two engines wired to each other on a fake clock and a deterministic random source.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/tunnel.hpp"

namespace vtr::wireguard::test {

using Buffer = std::vector<std::uint8_t>;

class FakeClock final : public Clock {
public:
    Instant now() override { return mono_; }
    WallTime wall_now() override { return wall_; }
    void advance(Duration d) {
        mono_ += d;
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }

private:
    Instant mono_{std::chrono::hours(1000)};
    WallTime wall_{std::chrono::seconds(1'700'000'000)};
};

// xorshift64*: the same stream for the same seed.
class FakeRandom final : public RandomSource {
public:
    explicit FakeRandom(std::uint64_t seed) : state_(seed | 1) {}
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            b = std::uint8_t((state_ * 2685821657736338717ULL) >> 56);
        }
    }

private:
    std::uint64_t state_;
};

inline Key key_from(std::uint8_t seed) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(seed * 31 + i);
    return k;
}

// An IPv4 packet of `len` bytes (at least 20) whose payload bytes count from `tag`.
inline Buffer ipv4_packet(std::size_t len, std::uint8_t tag = 0) {
    Buffer p(len);
    p[0] = 0x45;
    p[2] = std::uint8_t(len >> 8);
    p[3] = std::uint8_t(len);
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    for (std::size_t i = 20; i < len; ++i) p[i] = std::uint8_t(tag + i);
    return p;
}

// The datagram of a WriteToNetwork result, copied; empty for anything else.
inline Buffer network(const TunnelResult& r) {
    if (auto* w = std::get_if<WriteToNetwork>(&r)) return Buffer(w->datagram.begin(), w->datagram.end());
    return {};
}

inline Buffer tunnel_packet(const TunnelResult& r) {
    if (auto* w = std::get_if<WriteToTunnelV4>(&r)) return Buffer(w->packet.begin(), w->packet.end());
    if (auto* w = std::get_if<WriteToTunnelV6>(&r)) return Buffer(w->packet.begin(), w->packet.end());
    return {};
}

inline std::optional<WireGuardError> failure(const TunnelResult& r) {
    if (auto* f = std::get_if<Failure>(&r)) return f->error;
    return std::nullopt;
}

inline bool done(const TunnelResult& r) { return std::holds_alternative<Done>(r); }

class EnginePair : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    // (Re)creates both engines; `a_config`/`b_config` may be adjusted before.
    void make() {
        a_config.static_private = key_from(1);
        b_config.static_private = key_from(2);
        a_config.peer_public = public_key_of(b_config.static_private);
        b_config.peer_public = public_key_of(a_config.static_private);
        auto ra = Tunnel::create(a_config, clock, rng_a);
        auto rb = Tunnel::create(b_config, clock, rng_b);
        ASSERT_TRUE(ra.ok()) << ra.error().text();
        ASSERT_TRUE(rb.ok()) << rb.error().text();
        a = std::move(ra.value());
        b = std::move(rb.value());
    }

    // `from` initiates; the other answers; `from` confirms with a keep-alive or staged data.
    void handshake(Tunnel& from, Tunnel& to) {
        Buffer init = network(from.format_handshake_initiation(out, InitiationPacing::Immediate));
        ASSERT_EQ(init.size(), initiation::SIZE);
        Buffer resp = network(to.decapsulate(init, out));
        ASSERT_EQ(resp.size(), response::SIZE);
        Buffer confirm = network(from.decapsulate(resp, out));
        ASSERT_GE(confirm.size(), data::MIN_SIZE);
        TunnelResult r = to.decapsulate(confirm, out2);
        ASSERT_FALSE(failure(r)) << error_name(*failure(r));
    }

    // Sends `packet` from one engine to the other and returns what arrived.
    Buffer send(Tunnel& from, Tunnel& to, const Buffer& packet) {
        Buffer d = network(from.encapsulate(packet, out));
        if (d.empty()) return {};
        return tunnel_packet(to.decapsulate(d, out2));
    }

    FakeClock clock;
    FakeRandom rng_a{1}, rng_b{2};
    TunnelConfig a_config, b_config;
    std::unique_ptr<Tunnel> a, b;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> out2 = std::vector<std::uint8_t>(65536);
};

}  // namespace vtr::wireguard::test
