// libFuzzer entry: one datagram into an engine that holds a live session, so that
// data messages reach the replay window and decryption, not only the header checks.
// Handshake messages get their mac1 computed for the responder's key before they
// go in: a fuzzer never guesses a keyed hash, and without it every initiation and
// response would stop at the first check.
//
// An input that starts with kPlaintext is a packet instead: the peer's engine
// encrypts it with the live session (a fresh handshake first when the session
// is old), so that the checks after decryption see any plaintext. The packet
// then arrives exactly as sent (with the zero padding to 16 bytes that the
// message adds, which the receiver cannot tell from the packet) up to its own
// IP length; a well-formed one is always delivered, anything else but a
// keep-alive is refused.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/cookie.hpp"
#include "wireguard/engine_fixture.hpp"
#include "wireguard/messages.hpp"

namespace {

using namespace vtr::wireguard;
using namespace vtr::wireguard::test;

// Two engines with the static keys key_from(1) and key_from(2), and a
// handshake between them.
struct Pair {
    Pair(Clock& clock, std::uint64_t seed) : rng_a(seed), rng_b(seed + 1) {
        TunnelConfig ac, bc;
        ac.static_private = key_from(1);
        bc.static_private = key_from(2);
        ac.peer_public = public_key_of(bc.static_private);
        bc.peer_public = public_key_of(ac.static_private);
        a = std::move(Tunnel::create(ac, clock, rng_a).value());
        b = std::move(Tunnel::create(bc, clock, rng_b).value());
        handshake();
    }

    void handshake() {
        Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::Immediate));
        Buffer resp = network(b->decapsulate(init, out));
        Buffer confirm = network(a->decapsulate(resp, out));
        (void)b->decapsulate(confirm, out);
    }

    // A session young enough to send and receive on, whatever the clock did.
    void keep_session() {
        auto age = a->stats().time_since_handshake;
        if (!age || *age > std::chrono::seconds(100)) handshake();
    }

    FakeRandom rng_a, rng_b;
    std::unique_ptr<Tunnel> a, b;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);
};

// `datagrams` takes the fuzzer's datagrams; `plaintexts` carries the
// fuzzer's packets and sees nothing else, so that no replayed initiation
// (whose newer timestamp would refuse the pair's own ones) stops its
// handshakes.
struct Harness {
    FakeClock clock;
    Pair datagrams{clock, 1};
    Pair plaintexts{clock, 3};
    CookieMaker to_b{public_key_of(key_from(2))};
};

constexpr std::uint8_t kPlaintext = 0xff;

std::size_t load_be16(const std::uint8_t* p) { return std::size_t(p[0]) << 8 | p[1]; }

// The packet's IP length when it is a well-formed IPv4 or IPv6 packet, else 0.
std::size_t ip_length(std::span<const std::uint8_t> p) {
    if (p.size() >= ipv4::HEADER_SIZE && ip_version(p.data()) == IP_VERSION_4) {
        const std::size_t total = load_be16(p.data() + ipv4::TOTAL_LENGTH);
        return total >= ipv4::HEADER_SIZE && total <= p.size() ? total : 0;
    }
    if (p.size() >= ipv6::HEADER_SIZE && ip_version(p.data()) == IP_VERSION_6) {
        const std::size_t total = ipv6::HEADER_SIZE + load_be16(p.data() + ipv6::PAYLOAD_LENGTH);
        return total <= p.size() ? total : 0;
    }
    return 0;
}

template <typename Delivered>
void check_delivered(const Delivered& d, std::span<const std::uint8_t> sent, std::size_t source_at) {
    if (d.packet.size() != ip_length(sent)) __builtin_trap();
    if (!std::equal(d.packet.begin(), d.packet.end(), sent.begin())) __builtin_trap();
    if (std::memcmp(d.source.data(), sent.data() + source_at, d.source.size()) != 0) __builtin_trap();
}

void through_session(Pair& h, std::span<const std::uint8_t> plaintext) {
    h.keep_session();
    Buffer sent(plaintext.begin(), plaintext.end());
    Buffer datagram = network(h.a->encapsulate(sent, h.out));
    sent.resize((sent.size() + 15) / 16 * 16);
    const std::span<const std::uint8_t> packet(sent);
    if (datagram.empty()) __builtin_trap();  // the session is live: it must go out at once
    const TunnelResult r = h.b->decapsulate(datagram, h.out);
    if (auto* v4 = std::get_if<WriteToTunnelV4>(&r)) {
        if (ip_version(packet.data()) != IP_VERSION_4) __builtin_trap();
        check_delivered(*v4, packet, ipv4::SOURCE);
    } else if (auto* v6 = std::get_if<WriteToTunnelV6>(&r)) {
        if (ip_version(packet.data()) != IP_VERSION_6) __builtin_trap();
        check_delivered(*v6, packet, ipv6::SOURCE);
    } else if (done(r)) {
        if (!packet.empty()) __builtin_trap();
    } else if (failure(r) != WireGuardError::InvalidPacket || ip_length(packet) != 0 || packet.empty()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    h.clock.advance(std::chrono::milliseconds(size));
    if (size > 0 && data[0] == kPlaintext) {
        through_session(h.plaintexts, {data + 1, size - 1});
        return 0;
    }
    Buffer d(data, data + size);
    const bool initiation = size == initiation::SIZE && d[0] == MESSAGE_HANDSHAKE_INITIATION;
    const bool response = size == response::SIZE && d[0] == MESSAGE_HANDSHAKE_RESPONSE;
    if (initiation || response) h.to_b.add_macs(d, h.clock.now());
    Pair& p = h.datagrams;
    (void)p.b->decapsulate(d, p.out);
    (void)p.b->update_timers(p.out);
    return 0;
}
