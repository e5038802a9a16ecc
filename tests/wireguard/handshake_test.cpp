// Engine against engine: handshakes in both roles, data, replay, cookies, padding.
#include "wireguard/engine_fixture.hpp"

namespace vtr::wireguard::test {
namespace {

using namespace std::chrono_literals;

// Runs two handshakes with the roles swapped, checking data in both directions after each, so a
// session has to work whichever side started it.
TEST_F(EnginePair, HandshakeInBothRolesCarriesDataBothWays) {
    EXPECT_FALSE(a->stats().time_since_handshake);
    handshake(*a, *b);
    EXPECT_TRUE(a->stats().handshake_completed);
    EXPECT_TRUE(b->stats().handshake_completed);  // confirmed by a's keep-alive
    const Buffer p = ipv4_packet(100, 1), q = ipv4_packet(60, 2);
    EXPECT_EQ(send(*a, *b, p), p);
    EXPECT_EQ(send(*b, *a, q), q);

    // Now b initiates towards a; the new session replaces the old one on both sides.
    clock.advance(1s);
    handshake(*b, *a);
    EXPECT_EQ(send(*a, *b, p), p);
    EXPECT_EQ(send(*b, *a, q), q);
    // The clock has stood still since the second handshake, so the age is 0 s; had the first
    // session still counted, it would be 1 s.
    EXPECT_EQ(*a->stats().time_since_handshake, 0s);
    clock.advance(3s);
    EXPECT_EQ(*b->stats().time_since_handshake, 3s);
}

TEST_F(EnginePair, StatsCountWholeDatagrams) {
    handshake(*a, *b);
    // Initiation, response and a's 32-byte keep-alive.
    EXPECT_EQ(a->stats().tx_bytes, initiation::SIZE + data::MIN_SIZE);
    EXPECT_EQ(a->stats().rx_bytes, response::SIZE);
    EXPECT_EQ(b->stats().rx_bytes, initiation::SIZE + data::MIN_SIZE);
    send(*a, *b, ipv4_packet(20));
    // The 20-byte packet is padded to 32 and gains 32 bytes of header and tag: 148 + 32 + 64 =
    // 244.
    EXPECT_EQ(b->stats().rx_bytes, initiation::SIZE + 2 * data::MIN_SIZE + 32);
}

TEST_F(EnginePair, ResponderSessionIsUnconfirmedUntilFirstData) {
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer resp = network(b->decapsulate(init, out));
    ASSERT_EQ(resp.size(), response::SIZE);
    // The responder reports no handshake yet, although it has already derived keys and sent its
    // response.
    EXPECT_FALSE(b->stats().time_since_handshake);
    // b has no confirmed session: its packet waits and it would rather initiate itself.
    EXPECT_EQ(network(b->encapsulate(ipv4_packet(40), out)).size(), initiation::SIZE);
    // a has nothing queued, so taking the response yields an empty data message, which is what
    // confirms b's session.
    Buffer keepalive = network(a->decapsulate(resp, out));
    EXPECT_TRUE(done(b->decapsulate(keepalive, out)));
    EXPECT_TRUE(b->stats().time_since_handshake);
    // The waiting packet leaves on the confirmed session.
    Buffer staged = network(b->flush_queued(out));
    EXPECT_EQ(tunnel_packet(a->decapsulate(staged, out2)), ipv4_packet(40));
}

TEST_F(EnginePair, PacketsWaitForTheHandshakeAndLeaveInOrder) {
    // Without a session the call returns an initiation, and the packet itself is kept for later.
    Buffer init = network(a->encapsulate(ipv4_packet(30, 1), out));
    ASSERT_EQ(init.size(), initiation::SIZE);
    EXPECT_TRUE(done(a->encapsulate(ipv4_packet(31, 2), out)));  // initiation already out
    EXPECT_TRUE(done(a->encapsulate(ipv4_packet(32, 3), out)));
    Buffer resp = network(b->decapsulate(init, out));
    std::vector<Buffer> arrived;
    // Taking the response yields the first waiting packet in place of a keep-alive; flush_queued
    // then gives one more per call until it reports done.
    for (TunnelResult r = a->decapsulate(resp, out); !done(r); r = a->flush_queued(out)) {
        Buffer d = network(r);
        ASSERT_FALSE(d.empty());
        arrived.push_back(tunnel_packet(b->decapsulate(d, out2)));
    }
    ASSERT_EQ(arrived.size(), 3u);
    // Length and fill value both differ per packet, so a swap, loss or repeat would show.
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(arrived[i], ipv4_packet(30 + i, i + 1));
}

TEST_F(EnginePair, DataIsPaddedToSixteenBytes) {
    handshake(*a, *b);
    for (std::size_t len : {20, 21, 31, 32, 33, 47, 48, 1420}) {
        const Buffer p = ipv4_packet(len);
        Buffer d = network(a->encapsulate(p, out));
        // Rounds up to a multiple of 16: 20 gives 32, 32 stays 32, 33 gives 48 and 1420 gives
        // 1424.
        EXPECT_EQ(d.size(), data::MIN_SIZE + (len + 15) / 16 * 16) << len;
        // Equality with p shows that the receiver cuts the padding off again.
        EXPECT_EQ(tunnel_packet(b->decapsulate(d, out2)), p) << len;
    }
}

TEST_F(EnginePair, IPv6PacketsReportTheirSource) {
    handshake(*a, *b);
    // A 40-byte IPv6 header plus 8 bytes of payload. The length field must agree with this for the
    // packet to come out whole.
    Buffer p(48);
    p[0] = 0x60;
    p[5] = 8;  // payload length
    // Bytes 8 and 23 are the first and last of the source address, so a shifted or shortened copy
    // would be noticed below.
    p[8] = 0xfd;
    p[23] = 7;
    TunnelResult r = b->decapsulate(network(a->encapsulate(p, out)), out2);
    auto* v6 = std::get_if<WriteToTunnelV6>(&r);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->packet.size(), 48u);
    EXPECT_EQ(v6->source[0], 0xfd);
    EXPECT_EQ(v6->source[15], 7);
}

TEST_F(EnginePair, ReplayedAndForgedDataAreRefused) {
    handshake(*a, *b);
    Buffer first = network(a->encapsulate(ipv4_packet(40, 1), out));
    Buffer second = network(a->encapsulate(ipv4_packet(40, 2), out));
    // All three are encrypted in order but delivered third, first, second, so the later two arrive
    // behind the highest counter seen.
    Buffer third = network(a->encapsulate(ipv4_packet(40, 3), out));

    // A forgery with the next counter fails authentication and must not use up that counter.
    Buffer forged = third;
    forged[data::PAYLOAD + 3] ^= 0x40;
    EXPECT_EQ(failure(b->decapsulate(forged, out2)), WireGuardError::DecryptionFailed);
    // Succeeds only if the counter is marked as used after authentication. Marked earlier, one
    // forged message could block the genuine one.
    EXPECT_EQ(tunnel_packet(b->decapsulate(third, out2)), ipv4_packet(40, 3));
    EXPECT_EQ(failure(b->decapsulate(third, out2)), WireGuardError::DuplicateCounter);
    // A used counter is refused before any decryption is tried.
    EXPECT_EQ(failure(b->decapsulate(forged, out2)), WireGuardError::DuplicateCounter);
    // Reordered within the window: still accepted once.
    EXPECT_EQ(tunnel_packet(b->decapsulate(first, out2)), ipv4_packet(40, 1));
    EXPECT_EQ(tunnel_packet(b->decapsulate(second, out2)), ipv4_packet(40, 2));
    EXPECT_EQ(failure(b->decapsulate(first, out2)), WireGuardError::DuplicateCounter);
}

TEST_F(EnginePair, ReplayedInitiationIsRefused) {
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    ASSERT_EQ(network(b->decapsulate(init, out)).size(), response::SIZE);
    // Moves well past the minimum spacing of initiations, so the refusal is due to the old
    // timestamp and not to the rate.
    clock.advance(1s);
    EXPECT_EQ(failure(b->decapsulate(init, out)), WireGuardError::ReplayedTimestamp);
    // A fresh initiation right after is a flood; later it is welcome.
    Buffer next = network(a->format_handshake_initiation(out, InitiationPacing::Immediate));
    EXPECT_EQ(network(b->decapsulate(next, out)).size(), response::SIZE);
    clock.advance(17ms);  // a newer timestamp, but sooner than 1/INITIATIONS_PER_SECOND
    // Immediate pacing lets a initiate again after 17 ms, which leaves the refusing to b.
    Buffer third = network(a->format_handshake_initiation(out, InitiationPacing::Immediate));
    EXPECT_EQ(failure(b->decapsulate(third, out)), WireGuardError::InitiationFlood);
}

TEST_F(EnginePair, InitiationFromAnotherKeyIsRefused) {
    TunnelConfig stranger;
    stranger.static_private = key_from(9);
    stranger.peer_public = a_config.peer_public;  // b's key: mac1 passes, the static key does not
    FakeRandom rng{9};
    auto c = Tunnel::create(stranger, clock, rng);
    ASSERT_TRUE(c.ok());
    Buffer init = network(c.value()->format_handshake_initiation(out, InitiationPacing::RateLimited));
    // The sender's static key is encrypted inside the initiation, so b can only tell the stranger
    // apart after opening it.
    EXPECT_EQ(failure(b->decapsulate(init, out)), WireGuardError::WrongPeer);
}

TEST_F(EnginePair, PresharedKeyMustMatch) {
    Key psk;
    psk.fill(5);
    // Only a gets the key at first; make() builds new engines from the changed configurations.
    a_config.preshared_key = psk;
    make();
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer resp = network(b->decapsulate(init, out));
    // The preshared key enters the handshake with the response, so b accepts the initiation and a
    // is the first to notice the mismatch.
    EXPECT_EQ(failure(a->decapsulate(resp, out)), WireGuardError::HandshakeFailed);

    b_config.preshared_key = psk;
    make();
    handshake(*a, *b);
    EXPECT_EQ(send(*a, *b, ipv4_packet(20)), ipv4_packet(20));
}

TEST_F(EnginePair, BadMac1IsDropped) {
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    // One flipped bit in the mac itself; the bytes it covers stay genuine.
    init[initiation::MAC1] ^= 1;
    EXPECT_EQ(failure(b->decapsulate(init, out)), WireGuardError::InvalidMac);
}

TEST_F(EnginePair, ResponderUnderLoadHandsOutACookieThatTheRetryCarries) {
    b_config.handshakes_per_second_under_load = 0;
    make();
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer reply = network(b->decapsulate(init, out));
    ASSERT_EQ(reply.size(), cookie_reply::SIZE);
    EXPECT_EQ(reply[0], MESSAGE_HANDSHAKE_COOKIE);
    // Bytes 4 to 7 of the reply name its receiver and must echo the sender index from the
    // initiation, or a could not match the reply to its handshake.
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 8, init.begin() + initiation::SENDER));

    Buffer forged = reply;
    forged[cookie_reply::COOKIE] ^= 1;
    EXPECT_EQ(failure(a->decapsulate(forged, out)), WireGuardError::InvalidCookieReply);
    // The genuine reply is still accepted after the forged one, so a failed attempt must not end
    // a's wait for a cookie.
    EXPECT_TRUE(done(a->decapsulate(reply, out)));

    // The retransmission after REKEY_TIMEOUT carries mac2 and gets through.
    Buffer retry;
    // Up to 40 ticks of 250 ms make 10 s, enough for the 5 s timeout and its jitter. The loop
    // stops at the first datagram.
    for (int i = 0; i < 40 && retry.empty(); ++i) {
        clock.advance(250ms);
        retry = network(a->update_timers(out));
    }
    ASSERT_EQ(retry.size(), initiation::SIZE);
    // An all-zero mac2 means that no cookie was used.
    EXPECT_FALSE(std::all_of(retry.begin() + initiation::MAC2, retry.end(), [](auto c) { return c == 0; }));
    // b still allows no handshakes under load, so it is the mac2 that earns a response here
    // instead of another cookie.
    Buffer resp = network(b->decapsulate(retry, out));
    ASSERT_EQ(resp.size(), response::SIZE);
    EXPECT_GE(network(a->decapsulate(resp, out)).size(), data::MIN_SIZE);
}

TEST_F(EnginePair, ResponseToAnUnknownIndexIsRefused) {
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer resp = network(b->decapsulate(init, out));
    // This is the index a chose for its handshake. mac1 covers the byte as well, yet the expected
    // error is the one for the index.
    resp[response::RECEIVER] ^= 1;
    EXPECT_EQ(failure(a->decapsulate(resp, out)), WireGuardError::WrongIndex);
}

TEST_F(EnginePair, SmallOutputBufferIsAnErrorNotAnOverflow) {
    handshake(*a, *b);
    std::vector<std::uint8_t> tiny(40);
    // The packet pads to 112 bytes and needs 144 with header and tag, far more than the 40
    // offered.
    EXPECT_EQ(failure(a->encapsulate(ipv4_packet(100), tiny)), WireGuardError::DestinationBufferTooSmall);
    Buffer d = network(a->encapsulate(ipv4_packet(100), out));
    EXPECT_EQ(failure(b->decapsulate(d, tiny)), WireGuardError::DestinationBufferTooSmall);
    // The counter was not used up by the refused attempt.
    EXPECT_EQ(tunnel_packet(b->decapsulate(d, out2)), ipv4_packet(100));
}

TEST(TunnelCreate, RefusesALowOrderPeerKey) {
    FakeClock clock;
    FakeRandom rng{3};
    TunnelConfig c;
    c.static_private = key_from(1);
    c.peer_public = Key{};
    auto t = Tunnel::create(c, clock, rng);
    ASSERT_FALSE(t.ok());
    // Looks for this word in the error text, so a reworded message must keep it.
    EXPECT_NE(t.error().text().find("Peer"), std::string::npos);
}

}  // namespace
}  // namespace vtr::wireguard::test
