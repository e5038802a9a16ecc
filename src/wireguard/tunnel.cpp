/*
 * Drives one peer's WireGuard session: seals outgoing IP packets, opens incoming datagrams, and
 * keeps the handshake and its timers moving. Outgoing packets go through send_on_current() when
 * the current keypair is usable; otherwise they wait in staged_ while initiate() asks for new
 * keys. Incoming datagrams are sorted by type in decapsulate(), and a finished handshake reaches
 * install_session(). Sending and receiving only set wants_handshake_ when keys grow old;
 * update_timers() acts on it, so it has to be called regularly. Successful outputs pass through
 * emit(), except packets for the tunnel side.
 */
#include "wireguard/tunnel.hpp"

#include <algorithm>
#include <cstring>

namespace vtr::wireguard {
namespace {

// The caller must have checked that at least MESSAGE_HEADER_SIZE bytes are there, as this reads up
// to that offset.
bool reserved_zero(Bytes d) {
    return std::all_of(d.begin() + 1, d.begin() + MESSAGE_HEADER_SIZE, [](std::uint8_t b) { return b == 0; });
}

// A jitter of 0 to REKEY_TIMEOUT_JITTER_MAX from random bits.
Duration jitter_of(std::uint64_t bits) {
    const auto max_us = std::chrono::duration_cast<std::chrono::microseconds>(REKEY_TIMEOUT_JITTER_MAX).count();
    // The + 1 makes the maximum itself reachable: with a maximum of 3 µs, bits of 10 give 10 % 4 =
    // 2 µs.
    return std::chrono::microseconds(bits % std::uint64_t(max_us + 1));
}

}  // namespace

Result<std::unique_ptr<Tunnel>> Tunnel::create(const TunnelConfig& config, Clock& clock, RandomSource& rng) {
    // The crypto library has to be ready before the constructor runs, because building the
    // handshake already works with the keys.
    if (auto r = crypto_init(); !r) return std::move(r).error().context("WireGuard nicht verfügbar");
    std::unique_ptr<Tunnel> t(new Tunnel(config, clock, rng));
    if (!t->handshake_.usable())
        return ErrorChain("Öffentlicher WireGuard-Schlüssel des Peers ist unbrauchbar")
            .caused_by("der Schlüsselaustausch ergibt kein gemeinsames Geheimnis");
    return t;
}

Tunnel::Tunnel(const TunnelConfig& config, Clock& clock, RandomSource& rng)
    : config_(config),
      clock_(clock),
      rng_(rng),
      handshake_(config.static_private, config.peer_public, config.preshared_key.value_or(Key{})),
      cookie_checker_(handshake_.static_public()),
      cookie_maker_(config.peer_public),
      timers_(config.persistent_keepalive) {
    // The handshake keeps the keys; the copy here is only for the limits.
    wipe(config_.static_private);
    if (config_.preshared_key) wipe(*config_.preshared_key);
}

Tunnel::~Tunnel() {
    // Packets still waiting are plaintext, so they are wiped and not merely freed.
    for (auto& p : staged_) wipe(p.data(), p.size());
}

std::uint32_t Tunnel::new_index() {
    auto taken = [&](std::uint32_t i) {
        return keypairs_.contains_index(i) || (handshake_.awaiting_response() && handshake_.local_index() == i);
    };
    std::uint8_t b[4];
    rng_.fill(b);
    // A random start keeps indexes unrelated to each other; on a clash the search steps upward,
    // and the unsigned increment wraps from 0xFFFFFFFF to 0.
    std::uint32_t i = load_le32(b);
    // At most four indexes are live, so this ends even with a source that repeats itself.
    while (taken(i)) ++i;
    return i;
}

Duration Tunnel::jitter() {
    std::uint8_t b[4];
    rng_.fill(b);
    return jitter_of(load_le32(b));
}

// The jitter of the timer that data arms, drawn for nearly every sent packet of
// a two-way flow. It only spreads timers and needs no secret randomness: one
// draw from the system seeds a splitmix64 sequence (a system call per packet
// showed in the data path's profile).
Duration Tunnel::data_jitter() {
    if (!jitter_seeded_) {
        std::uint8_t b[8];
        rng_.fill(b);
        jitter_state_ = load_le64(b);
        jitter_seeded_ = true;
    }
    // The state advances by a fixed odd step and only the mixed copy is used, so each call gives a
    // new value without another draw from the system.
    std::uint64_t z = (jitter_state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return jitter_of(z ^ (z >> 31));
}

bool Tunnel::usable_for_sending(const Keypair* k, Instant now) const {
    // Sending has a message limit on top of the age limit, while receiving checks age only. A null
    // keypair counts as unusable in both, so callers can pass current() unchecked.
    return k && now - k->created < REJECT_AFTER_TIME && k->send_counter < config_.reject_after_messages;
}

bool Tunnel::usable_for_receiving(const Keypair* k, Instant now) const {
    return k && now - k->created < REJECT_AFTER_TIME;
}

TunnelResult Tunnel::emit(std::span<std::uint8_t> out, std::size_t len) {
    // Every datagram for the peer is counted here, once. Callers must already have checked that
    // `out` holds `len` bytes.
    tx_bytes_ += len;
    return WriteToNetwork{out.first(len)};
}

void Tunnel::stage(Bytes packet) {
    if (staged_.size() >= MAX_STAGED_PACKETS) {
        wipe(staged_.front().data(), staged_.front().size());
        staged_.pop_front();
    }
    staged_.emplace_back(packet.begin(), packet.end());
}

TunnelResult Tunnel::initiate(std::span<std::uint8_t> out, InitiationPacing pacing, InitiationKind kind) {
    const Instant now = clock_.now();
    const bool recent = last_initiation_sent_ && now - *last_initiation_sent_ < REKEY_TIMEOUT;
    // A paced request answered with Done leaves wants_handshake_ set, so update_timers() tries
    // again later.
    if (pacing == InitiationPacing::RateLimited && recent) return Done{};
    if (out.size() < initiation::SIZE) return Failure{WireGuardError::DestinationBufferTooSmall};
    const std::uint32_t index = new_index();
    if (auto e = handshake_.create_initiation(index, clock_.wall_now(), rng_, out.data())) return Failure{*e};
    // The MACs cover the bytes of the finished message, so they can only be added after
    // create_initiation() has written it.
    cookie_maker_.add_macs(out.first(initiation::SIZE), now);
    last_initiation_sent_ = now;
    // Cleared only once the initiation exists; the failure returns above keep the request open.
    wants_handshake_ = false;
    timers_.handshake_initiated(now, jitter(), kind);
    timers_.authenticated_packet_sent();
    timers_.authenticated_packet_traversal(now);
    return emit(out, initiation::SIZE);
}

TunnelResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, InitiationPacing pacing) {
    return initiate(out, pacing, InitiationKind::Fresh);
}

TunnelResult Tunnel::send_on_current(Bytes packet, std::span<std::uint8_t> out) {
    const Instant now = clock_.now();
    // There is no null check here: encapsulate(), flush_queued() and send_keepalive() each test
    // usable_for_sending() first.
    Keypair* k = keypairs_.current();
    const std::size_t len = data_message_size(packet.size());
    if (out.size() < len) return Failure{WireGuardError::DestinationBufferTooSmall};
    seal_data(*k, packet, out);
    // An empty packet is a keep-alive, which calls for no answer, so it must not start the wait
    // for one. Testing the timer first also saves a jitter draw when the deadline would not
    // change.
    if (!packet.empty() && !timers_.new_handshake_armed()) timers_.data_sent(now, data_jitter());
    timers_.authenticated_packet_sent();
    timers_.authenticated_packet_traversal(now);
    // Keep the keys fresh: by message count in either role, by age when we initiated them.
    if (k->send_counter > config_.rekey_after_messages || (k->initiator && now - k->created >= REKEY_AFTER_TIME))
        wants_handshake_ = true;
    return emit(out, len);
}

TunnelResult Tunnel::encapsulate(Bytes ip_packet, std::span<std::uint8_t> out) {
    if (ip_packet.size() > MAX_IP_PACKET) return Failure{WireGuardError::PacketTooLarge};
    if (usable_for_sending(keypairs_.current(), clock_.now())) return send_on_current(ip_packet, out);
    // The packet is stored before the initiation is tried, so it stays queued even if that is
    // rate-limited or fails for lack of buffer space.
    stage(ip_packet);
    return initiate(out, InitiationPacing::RateLimited, InitiationKind::Fresh);
}

TunnelResult Tunnel::flush_queued(std::span<std::uint8_t> out) {
    if (staged_.empty() || !usable_for_sending(keypairs_.current(), clock_.now())) return Done{};
    // Checked before the packet leaves the queue, so a buffer that is too small loses nothing and
    // the call can be repeated.
    if (out.size() < data_message_size(staged_.front().size()))
        return Failure{WireGuardError::DestinationBufferTooSmall};
    std::vector<std::uint8_t> packet = std::move(staged_.front());
    staged_.pop_front();
    TunnelResult r = send_on_current(packet, out);
    wipe(packet.data(), packet.size());
    return r;
}

TunnelResult Tunnel::send_keepalive(std::span<std::uint8_t> out) {
    // Without usable keys a keep-alive cannot be sealed, so the call becomes a request for a
    // handshake.
    if (!usable_for_sending(keypairs_.current(), clock_.now()))
        return initiate(out, InitiationPacing::RateLimited, InitiationKind::Fresh);
    return send_on_current({}, out);
}

TunnelResult Tunnel::decapsulate(Bytes d, std::span<std::uint8_t> out, Bytes source) {
    if (d.empty()) return flush_queued(out);
    // The length test must come first, since reserved_zero() and the switch read the header bytes.
    if (d.size() < MESSAGE_HEADER_SIZE || !reserved_zero(d)) return Failure{WireGuardError::MalformedDatagram};
    switch (d[0]) {
        case MESSAGE_HANDSHAKE_INITIATION:
            // Handshake and cookie messages have one exact size; any other length leaves the
            // switch and is reported as malformed.
            if (d.size() != initiation::SIZE) break;
            return take_initiation(d, out, source);
        case MESSAGE_HANDSHAKE_RESPONSE:
            if (d.size() != response::SIZE) break;
            return take_response(d, out, source);
        case MESSAGE_HANDSHAKE_COOKIE:
            if (d.size() != cookie_reply::SIZE) break;
            return take_cookie_reply(d);
        case MESSAGE_DATA:
            if (d.size() < data::MIN_SIZE) break;
            return take_data(d, out);
        default: break;
    }
    return Failure{WireGuardError::MalformedDatagram};
}

bool Tunnel::under_load(Instant now) {
    using namespace std::chrono;
    // Messages are counted in windows of one second that start with the first message after the
    // old window ended. With a limit of 3, the fourth message in a window marks the load.
    if (!load_window_start_ || now - *load_window_start_ >= 1s) {
        load_window_start_ = now;
        load_count_ = 0;
    }
    if (++load_count_ > config_.handshakes_per_second_under_load) last_under_load_ = now;
    // Load is remembered a while so that a burst cannot slip through at its end.
    return last_under_load_ && now - *last_under_load_ < UNDER_LOAD_AFTER_TIME;
}

std::optional<TunnelResult> Tunnel::check_handshake_macs(Bytes d, std::uint32_t sender, std::span<std::uint8_t> out,
                                                         Bytes source) {
    // mac1 is checked first, so messages that fail it neither count towards the load nor get a
    // reply.
    if (!cookie_checker_.mac1_valid(d)) return Failure{WireGuardError::InvalidMac};
    const Instant now = clock_.now();
    // under_load() runs for each message with a valid mac1, because it does the counting. An empty
    // result means the handshake may go on; mac2 matters only under load.
    if (!under_load(now) || cookie_checker_.mac2_valid(d, source, now, rng_)) return std::nullopt;
    if (out.size() < cookie_reply::SIZE) return Failure{WireGuardError::DestinationBufferTooSmall};
    cookie_checker_.write_reply(d, sender, source, now, rng_, out.data());
    return emit(out, cookie_reply::SIZE);
}

void Tunnel::install_session(const SessionKeys& keys, Instant now) {
    keypairs_.install(std::make_unique<Keypair>(keys, now));
    timers_.session_derived(now);
    // Each new session may ask once more for the renewal that take_data() requests near expiry.
    sent_lastminute_handshake_ = false;
}

TunnelResult Tunnel::take_initiation(Bytes d, std::span<std::uint8_t> out, Bytes source) {
    // The space for the answer is checked before any handshake state changes, so the same datagram
    // can be handed in again with a larger buffer.
    if (out.size() < response::SIZE) return Failure{WireGuardError::DestinationBufferTooSmall};
    // This stands before consume_initiation() so that the costly key exchange is not spent on
    // messages turned away by the MACs.
    if (auto r = check_handshake_macs(d, load_le32(d.data() + initiation::SENDER), out, source)) return *r;
    const Instant now = clock_.now();
    if (auto e = handshake_.consume_initiation(d, now)) return Failure{*e};
    rx_bytes_ += d.size();
    timers_.authenticated_packet_received();
    timers_.authenticated_packet_traversal(now);

    auto made = handshake_.create_response(new_index(), rng_, out.data());
    if (auto* e = std::get_if<WireGuardError>(&made)) return Failure{*e};
    cookie_maker_.add_macs(out.first(response::SIZE), now);
    // The handshake is not reported complete yet: as responder we learn that the peer has the keys
    // only when its first data message confirms them in take_data().
    install_session(std::get<SessionKeys>(made), now);
    timers_.authenticated_packet_sent();
    timers_.authenticated_packet_traversal(now);
    return emit(out, response::SIZE);
}

TunnelResult Tunnel::take_response(Bytes d, std::span<std::uint8_t> out, Bytes source) {
    if (out.size() < data::MIN_SIZE) return Failure{WireGuardError::DestinationBufferTooSmall};
    const std::uint32_t receiver = load_le32(d.data() + response::RECEIVER);
    // A response that does not fit the pending initiation is dropped before the MAC check, so it
    // does not add to the load count either.
    if (!handshake_.awaiting_response() || receiver != handshake_.local_index())
        return Failure{WireGuardError::WrongIndex};
    if (auto r = check_handshake_macs(d, load_le32(d.data() + response::SENDER), out, source)) return *r;
    auto consumed = handshake_.consume_response(d);
    if (auto* e = std::get_if<WireGuardError>(&consumed)) return Failure{*e};
    const Instant now = clock_.now();
    rx_bytes_ += d.size();
    install_session(std::get<SessionKeys>(consumed), now);
    timers_.handshake_complete();
    timers_.authenticated_packet_received();
    timers_.authenticated_packet_traversal(now);
    last_handshake_ = now;
    handshake_completed_ = true;
    // The responder waits for our first data message to confirm the session.
    if (!staged_.empty()) {
        // Real data confirms the session as well as a keep-alive does. A buffer too small for the
        // packet is returned as a failure; the session stays installed and the packet stays
        // queued.
        TunnelResult r = flush_queued(out);
        if (!std::holds_alternative<Done>(r)) return r;
    }
    return send_keepalive(out);
}

TunnelResult Tunnel::take_cookie_reply(Bytes d) {
    const std::uint32_t receiver = load_le32(d.data() + cookie_reply::RECEIVER);
    // The reply may concern an initiation still awaiting its response, or a response we sent,
    // whose index already belongs to a keypair.
    const bool ours =
        (handshake_.awaiting_response() && handshake_.local_index() == receiver) || keypairs_.contains_index(receiver);
    if (!ours) return Failure{WireGuardError::WrongIndex};
    if (!cookie_maker_.consume_reply(d, clock_.now())) return Failure{WireGuardError::InvalidCookieReply};
    return Done{};
}

TunnelResult Tunnel::take_data(Bytes d, std::span<std::uint8_t> out) {
    const Instant now = clock_.now();
    Keypair* k = keypairs_.find(load_le32(d.data() + data::RECEIVER));
    if (!k) return Failure{WireGuardError::WrongIndex};
    if (!usable_for_receiving(k, now)) return Failure{WireGuardError::ExpiredSession};
    const std::uint64_t counter = load_le64(d.data() + data::COUNTER);
    // A cheap early test that spares decryption. The counter is marked only after open_data()
    // succeeds; otherwise a forged datagram could use up counters or move the window.
    if (!k->replay.can_accept(counter)) return Failure{WireGuardError::DuplicateCounter};
    // Cannot underflow, because decapsulate() passes on only datagrams of at least data::MIN_SIZE.
    const std::size_t len = d.size() - data::MIN_SIZE;
    if (out.size() < len) return Failure{WireGuardError::DestinationBufferTooSmall};
    if (!open_data(*k, d, out.data())) return Failure{WireGuardError::DecryptionFailed};
    if (!k->replay.mark(counter)) return Failure{WireGuardError::DuplicateCounter};
    rx_bytes_ += d.size();

    // True when this message confirms a session we answered as responder; for us that is the
    // moment the handshake completes.
    if (keypairs_.confirm(k)) {
        timers_.handshake_complete();
        last_handshake_ = now;
        handshake_completed_ = true;
    }
    timers_.authenticated_packet_received();
    timers_.authenticated_packet_traversal(now);
    const Keypair* current = keypairs_.current();
    // Catches a session that mostly receives: send_on_current() checks age only when something is
    // sent. The flag limits this to one request per session.
    if (current && current->initiator && now - current->created >= REKEY_ON_RECEIVE_TIME &&
        !sent_lastminute_handshake_) {
        sent_lastminute_handshake_ = true;
        wants_handshake_ = true;
    }
    if (len == 0) return Done{};  // keep-alive
    // Reached only for real data. If keep-alives armed this timer too, two idle peers would answer
    // each other without end.
    timers_.data_received(now);

    // The padding is cut off by the packet's own length.
    const std::uint8_t* p = out.data();
    switch (ip_version(p)) {
        case IP_VERSION_4: {
            if (len < ipv4::HEADER_SIZE) break;
            const std::size_t total = load_be16(p + ipv4::TOTAL_LENGTH);
            // The total includes the header. A 1400-byte packet arrives padded to 1408 bytes, and
            // the 8 surplus bytes are cut off here.
            if (total < ipv4::HEADER_SIZE || total > len) break;
            WriteToTunnelV4 r{out.first(total), {}};
            std::memcpy(r.source.data(), p + ipv4::SOURCE, ipv4::ADDRESS_LEN);
            return r;
        }
        case IP_VERSION_6: {
            if (len < ipv6::HEADER_SIZE) break;
            // IPv6 states the length without its fixed header, so a payload length of 60 means a
            // packet of 100 bytes. The sum is never below the header size, so only the upper bound
            // needs a test.
            const std::size_t total = ipv6::HEADER_SIZE + std::size_t(load_be16(p + ipv6::PAYLOAD_LENGTH));
            if (total > len) break;
            WriteToTunnelV6 r{out.first(total), {}};
            std::memcpy(r.source.data(), p + ipv6::SOURCE, ipv6::ADDRESS_LEN);
            return r;
        }
        default: break;
    }
    return Failure{WireGuardError::InvalidPacket};
}

TunnelResult Tunnel::update_timers(std::span<std::uint8_t> out) {
    // An action that produces nothing, such as a rate-limited initiation, moves on to the next due
    // timer. The loop ends because take_due() disarms what it returns and new deadlines lie in the
    // future.
    for (;;) {
        const Instant now = clock_.now();
        TunnelResult r = Done{};
        switch (timers_.take_due(now)) {
            case TimerAction::None:
                if (wants_handshake_) return initiate(out, InitiationPacing::RateLimited, InitiationKind::Fresh);
                return flush_queued(out);
            case TimerAction::RetransmitHandshake:
                r = initiate(out, InitiationPacing::Immediate, InitiationKind::Retransmission);
                break;
            case TimerAction::GiveUp:
                // The waiting packets are dropped with the attempt, but the keypairs stay until
                // the ZeroKeys timer fires.
                handshake_.clear();
                for (auto& p : staged_) wipe(p.data(), p.size());
                staged_.clear();
                return Failure{WireGuardError::ConnectionExpired};
            case TimerAction::ZeroKeys:
                keypairs_.clear();
                handshake_.clear();
                wants_handshake_ = false;
                return Failure{WireGuardError::ConnectionExpired};
            case TimerAction::NewHandshake:
                r = initiate(out, InitiationPacing::RateLimited, InitiationKind::Fresh);
                break;
            case TimerAction::SendKeepalive:
                r = send_keepalive(out);
                // Must follow the send, which clears the passive keep-alive deadline that this
                // call may arm again.
                timers_.keepalive_timer_sent(now);
                break;
            case TimerAction::PersistentKeepalive: r = send_keepalive(out); break;
        }
        if (!std::holds_alternative<Done>(r)) return r;
    }
}

TunnelStats Tunnel::stats() const {
    TunnelStats s;
    if (last_handshake_ && keypairs_.current()) s.time_since_handshake = clock_.now() - *last_handshake_;
    s.tx_bytes = tx_bytes_;
    s.rx_bytes = rx_bytes_;
    s.handshake_completed = handshake_completed_;
    return s;
}

}  // namespace vtr::wireguard
