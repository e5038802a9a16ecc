// The clock the engine reads and the protocol's timers of one peer.
//
// Timers holds deadlines only; the engine reports events to it and asks take_due()
// which timer has fired. Each timer and when it fires:
//   retransmit handshake  REKEY_TIMEOUT + jitter after an initiation is sent, until the
//                         handshake completes; after REKEY_ATTEMPT_TIME of trying, gives up.
//   send keep-alive       KEEPALIVE_TIMEOUT after a data packet arrived and we sent nothing
//                         since (the passive keep-alive); again once if more data arrived.
//   new handshake         KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter after we sent data and
//                         received nothing authenticated since.
//   zero key material     ZERO_KEY_MATERIAL_TIME after the last session was derived.
//   persistent keep-alive the configured interval after the last authenticated packet sent
//                         or received.
#pragma once

#include <chrono>
#include <optional>

#include "wireguard/messages.hpp"
#include "wireguard/noise.hpp"

namespace vtr::wireguard {

// The engine's only view of time: a monotonic clock for every timer and the wall clock
// for the TAI64N stamp of initiations.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual WallTime wall_now() = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() override { return std::chrono::system_clock::now(); }
};

using Duration = std::chrono::nanoseconds;

enum class TimerAction {
    None,
    RetransmitHandshake,
    GiveUp,  // retrying lasted REKEY_ATTEMPT_TIME: the connection has expired
    ZeroKeys,
    NewHandshake,
    SendKeepalive,
    PersistentKeepalive,
};

// What an initiation that went out is to the handshake attempt under way.
enum class InitiationKind {
    Fresh,           // starts an attempt, unless one is already being retransmitted
    Retransmission,  // sent by the retransmit timer: the attempt goes on
};

class Timers {
public:
    explicit Timers(std::optional<std::chrono::seconds> persistent_keepalive);

    // Call after a handshake initiation is sent; arms the retransmission.
    void handshake_initiated(Instant now, Duration jitter, InitiationKind kind);
    // Call after a response is consumed, or after data confirms a responder's session.
    void handshake_complete();
    // Call after a session's keys are derived, as initiator or responder; arms the key wipe.
    void session_derived(Instant now);
    // Call after a data packet (not a keep-alive) is sent; arms the new handshake unless it is armed.
    void data_sent(Instant now, Duration jitter);
    // Call after a data packet (not a keep-alive) authenticated; arms the passive keep-alive.
    void data_received(Instant now);
    // Call after any authenticated packet is sent: data, keep-alive or handshake message.
    void authenticated_packet_sent();
    // Call after the keep-alive that SendKeepalive asked for is sent.
    void keepalive_timer_sent(Instant now);
    // Call after any authenticated packet is received: data, keep-alive or handshake message.
    void authenticated_packet_received();
    // Call after any authenticated packet is sent or received; re-arms the persistent keep-alive.
    void authenticated_packet_traversal(Instant now);

    bool new_handshake_armed() const { return new_handshake_.has_value(); }

    // The first timer that is due at `now`, disarmed (or re-armed, as its contract says).
    TimerAction take_due(Instant now);

private:
    void reset();

    std::optional<std::chrono::seconds> persistent_interval_;
    std::optional<Instant> retransmit_;
    std::optional<Instant> attempt_started_;
    std::optional<Instant> send_keepalive_;
    bool need_another_keepalive_ = false;
    bool rearm_after_keepalive_ = false;
    std::optional<Instant> new_handshake_;
    std::optional<Instant> zero_keys_;
    std::optional<Instant> persistent_keepalive_;
};

}  // namespace vtr::wireguard
