// The WireGuard engine of one peer: packets in, datagrams out, nothing else.
//
// The engine owns no socket, thread or clock. Its driver (the in-process tunnel task,
// or the VPN service over a TUN device) hands it each datagram that arrived from the
// peer, each IP packet to send, and calls update_timers() regularly (every 250 ms is
// plenty); the engine answers each call with at most one thing to do. Every output
// is written into the caller's buffer `out` and the returned span points into it.
// A data message needs the packet's length rounded up to 16 plus 32 bytes, so 65,536
// bytes suffice for every handshake message and every packet up to 65,504 bytes.
// Input and output must not overlap.
//
// After a result that is a datagram for the network, the driver should call
// flush_queued() until it returns Done: packets that waited for a handshake leave
// that way.
//
// Byte counts are those of whole datagrams on the wire: every datagram the engine
// wrote for the peer (tx) and every datagram from the peer that authenticated (rx).
//
// Not thread-safe: one driver at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/errors.hpp"
#include "wireguard/ip_header.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/session.hpp"
#include "wireguard/timers.hpp"

namespace vtr::wireguard {

struct TunnelConfig {
    Key static_private{};
    Key peer_public{};
    std::optional<Key> preshared_key;
    std::optional<std::chrono::seconds> persistent_keepalive;  // absent or 0: off
    // Protocol limits; tests lower them to reach the limits without 2^60 packets.
    std::uint64_t rekey_after_messages = REKEY_AFTER_MESSAGES;
    std::uint64_t reject_after_messages = REJECT_AFTER_MESSAGES;
    // Handshake messages per second above which we answer with cookie replies.
    int handshakes_per_second_under_load = HANDSHAKES_PER_SECOND_UNDER_LOAD;
};

// Send this datagram to the peer.
struct WriteToNetwork {
    std::span<std::uint8_t> datagram;
};
// Deliver this IP packet on the tunnel side; `source` is the packet's own source address,
// for the driver's allowed-networks check.
struct WriteToTunnelV4 {
    std::span<std::uint8_t> packet;
    std::array<std::uint8_t, ipv4::ADDRESS_LEN> source;
};
struct WriteToTunnelV6 {
    std::span<std::uint8_t> packet;
    std::array<std::uint8_t, ipv6::ADDRESS_LEN> source;
};
struct Done {};
struct Failure {
    WireGuardError error;
};
using TunnelResult = std::variant<Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Failure>;

// Whether an initiation asked for waits for REKEY_TIMEOUT to pass since the previous one.
enum class InitiationPacing {
    RateLimited,  // Done instead when one went out less than REKEY_TIMEOUT ago
    Immediate,    // goes out now whatever went before
};

struct TunnelStats {
    // Since the last completed handshake; absent while no current session exists.
    std::optional<std::chrono::nanoseconds> time_since_handshake;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    // A handshake has completed at least once since the engine was made.
    bool handshake_completed = false;
};

class Tunnel {
public:
    // Fails when the primitives are missing or the peer's public key yields no shared secret.
    // `clock` and `rng` must outlive the tunnel.
    static Result<std::unique_ptr<Tunnel>> create(const TunnelConfig& config, Clock& clock, RandomSource& rng);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Encrypts an IP packet for the peer. Without a usable session the packet waits
    // (at most MAX_STAGED_PACKETS, oldest dropped first) and a handshake initiation is
    // returned unless one went out less than REKEY_TIMEOUT ago (then Done).
    TunnelResult encapsulate(Bytes ip_packet, std::span<std::uint8_t> out);

    // Takes a datagram from the peer: a handshake message (answered with a datagram
    // for the network), a data message (an IP packet for the tunnel side, or Done for
    // a keep-alive) or a cookie reply (Done). `source` identifies the sender's address
    // for cookies; empty when the socket is connected to the peer. An empty datagram
    // is the same as flush_queued().
    TunnelResult decapsulate(Bytes datagram, std::span<std::uint8_t> out, Bytes source = {});

    // The next waiting packet, encrypted, once a session exists; Done when none is left.
    TunnelResult flush_queued(std::span<std::uint8_t> out);

    // A handshake initiation, paced as `pacing` says.
    TunnelResult format_handshake_initiation(std::span<std::uint8_t> out, InitiationPacing pacing);

    // Runs the protocol's timers: retransmissions, rekeying, keep-alives and expiry.
    // Returns a datagram to send, Done, or Failure{ConnectionExpired} once when the
    // handshake was given up after REKEY_ATTEMPT_TIME or the keys were wiped; the
    // driver may then start a new handshake with format_handshake_initiation().
    TunnelResult update_timers(std::span<std::uint8_t> out);

    TunnelStats stats() const;

private:
    Tunnel(const TunnelConfig& config, Clock& clock, RandomSource& rng);

    TunnelResult initiate(std::span<std::uint8_t> out, InitiationPacing pacing, InitiationKind kind);
    TunnelResult send_on_current(Bytes packet, std::span<std::uint8_t> out);
    TunnelResult send_keepalive(std::span<std::uint8_t> out);
    TunnelResult take_initiation(Bytes datagram, std::span<std::uint8_t> out, Bytes source);
    TunnelResult take_response(Bytes datagram, std::span<std::uint8_t> out, Bytes source);
    TunnelResult take_cookie_reply(Bytes datagram);
    TunnelResult take_data(Bytes datagram, std::span<std::uint8_t> out);
    // mac1 and, under load, mac2 of a handshake message; a cookie reply when mac2 is missing.
    std::optional<TunnelResult> check_handshake_macs(Bytes datagram, std::uint32_t sender, std::span<std::uint8_t> out,
                                                     Bytes source);
    bool under_load(Instant now);
    bool usable_for_sending(const Keypair* k, Instant now) const;
    bool usable_for_receiving(const Keypair* k, Instant now) const;
    std::uint32_t new_index();
    Duration jitter();
    Duration data_jitter();
    void stage(Bytes packet);
    TunnelResult emit(std::span<std::uint8_t> out, std::size_t len);
    void install_session(const SessionKeys& keys, Instant now);

    TunnelConfig config_;
    Clock& clock_;
    RandomSource& rng_;
    Handshake handshake_;
    CookieChecker cookie_checker_;
    CookieMaker cookie_maker_;
    Keypairs keypairs_;
    Timers timers_;
    std::deque<std::vector<std::uint8_t>> staged_;

    std::optional<Instant> last_initiation_sent_;
    std::optional<Instant> last_handshake_;
    bool handshake_completed_ = false;
    bool wants_handshake_ = false;
    bool sent_lastminute_handshake_ = false;

    std::optional<Instant> load_window_start_;
    int load_count_ = 0;
    std::optional<Instant> last_under_load_;

    std::uint64_t tx_bytes_ = 0;
    std::uint64_t rx_bytes_ = 0;
    std::uint64_t jitter_state_ = 0;
    bool jitter_seeded_ = false;
};

}  // namespace vtr::wireguard
