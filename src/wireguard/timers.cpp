/*
 * Turns reported packet and handshake events into deadlines, held as optionals where empty means
 * disarmed. The event methods arm or clear deadlines; take_due() then hands out one due action per
 * call, in a fixed order, and disarms it, so a caller loops until it gets None. Time comes in only
 * as `now`, and nothing here sends.
 */
#include "wireguard/timers.hpp"

namespace vtr::wireguard {
namespace {

bool due(const std::optional<Instant>& deadline, Instant now) { return deadline && now >= *deadline; }

}  // namespace

Timers::Timers(std::optional<std::chrono::seconds> persistent_keepalive) {
    // A zero or negative interval is dropped, so the persistent timer is never armed.
    if (persistent_keepalive && persistent_keepalive->count() > 0) persistent_interval_ = persistent_keepalive;
}

void Timers::handshake_initiated(Instant now, Duration jitter, InitiationKind kind) {
    // The attempt's start survives further fresh initiations while a retransmission is pending;
    // otherwise repeated requests would keep pushing the REKEY_ATTEMPT_TIME limit out.
    if (kind == InitiationKind::Fresh && !retransmit_) attempt_started_ = now;
    if (!attempt_started_) attempt_started_ = now;
    retransmit_ = now + REKEY_TIMEOUT + jitter;
}

void Timers::handshake_complete() {
    retransmit_.reset();
    attempt_started_.reset();
}

void Timers::session_derived(Instant now) { zero_keys_ = now + ZERO_KEY_MATERIAL_TIME; }

void Timers::data_sent(Instant now, Duration jitter) {
    if (!new_handshake_) new_handshake_ = now + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter;
}

void Timers::data_received(Instant now) {
    // Later packets do not move the armed deadline, so steady inbound traffic cannot postpone the
    // keep-alive; they only ask for one more.
    if (!send_keepalive_)
        send_keepalive_ = now + KEEPALIVE_TIMEOUT;
    else
        need_another_keepalive_ = true;
}

void Timers::authenticated_packet_sent() { send_keepalive_.reset(); }

void Timers::keepalive_timer_sent(Instant now) {
    if (rearm_after_keepalive_) send_keepalive_ = now + KEEPALIVE_TIMEOUT;
    rearm_after_keepalive_ = false;
}

void Timers::authenticated_packet_received() { new_handshake_.reset(); }

void Timers::authenticated_packet_traversal(Instant now) {
    if (persistent_interval_) persistent_keepalive_ = now + *persistent_interval_;
}

void Timers::reset() {
    retransmit_.reset();
    attempt_started_.reset();
    send_keepalive_.reset();
    need_another_keepalive_ = false;
    rearm_after_keepalive_ = false;
    new_handshake_.reset();
    zero_keys_.reset();
    persistent_keepalive_.reset();
}

TimerAction Timers::take_due(Instant now) {
    if (due(retransmit_, now)) {
        retransmit_.reset();
        if (attempt_started_ && now - *attempt_started_ >= REKEY_ATTEMPT_TIME) {
            attempt_started_.reset();
            // Keys from before the failed attempts are wiped in due course, not at once.
            if (!zero_keys_) zero_keys_ = now + ZERO_KEY_MATERIAL_TIME;
            return TimerAction::GiveUp;
        }
        return TimerAction::RetransmitHandshake;
    }
    if (due(zero_keys_, now)) {
        // A handshake attempt under way goes on retrying; it is what brings new keys.
        const auto retransmit = retransmit_;
        const auto attempt_started = attempt_started_;
        reset();
        retransmit_ = retransmit;
        attempt_started_ = attempt_started;
        return TimerAction::ZeroKeys;
    }
    if (due(new_handshake_, now)) {
        new_handshake_.reset();
        return TimerAction::NewHandshake;
    }
    if (due(send_keepalive_, now)) {
        send_keepalive_.reset();
        // The request is parked until keepalive_timer_sent(), because sending the keep-alive calls
        // authenticated_packet_sent(), which would clear a deadline armed here.
        rearm_after_keepalive_ = need_another_keepalive_;
        need_another_keepalive_ = false;
        return TimerAction::SendKeepalive;
    }
    if (due(persistent_keepalive_, now)) {
        persistent_keepalive_.reset();
        return TimerAction::PersistentKeepalive;
    }
    return TimerAction::None;
}

}  // namespace vtr::wireguard
