// The protocol's timers, driven like the tunnel task does: update_timers every 250 ms.
#include <algorithm>

#include "wireguard/engine_fixture.hpp"

namespace vtr::wireguard::test {
namespace {

using namespace std::chrono_literals;

// `at` is counted in ticked time since the start of the test, not read from the clock.
struct Emitted {
    Duration at;
    Buffer datagram;
};

// `elapsed` grows only inside tick(). A direct clock.advance() ages the engines but not this
// count, so tests that compare times with it must let time pass through tick().
class Timed : public EnginePair {
protected:
    // Advances the clock in 250 ms ticks for `span`, collecting what `t` emits;
    // ConnectionExpired results are counted in `expired`.
    std::vector<Emitted> tick(Tunnel& t, Duration span) {
        std::vector<Emitted> got;
        // A span of 1 s gives four ticks; one that is not a multiple of 250 ms is rounded up to
        // the next tick.
        for (Duration d{}; d < span; d += 250ms) {
            // Time moves before the timers run, so the earliest possible entry is at 250 ms.
            clock.advance(250ms);
            elapsed += 250ms;
            TunnelResult r = t.update_timers(out);
            if (failure(r) == WireGuardError::ConnectionExpired) expired.push_back(elapsed);
            Buffer n = network(r);
            if (!n.empty()) got.push_back({elapsed, n});
        }
        return got;
    }

    Duration elapsed{};
    std::vector<Duration> expired;
};

TEST_F(Timed, InitiationIsRetriedEveryFiveSecondsAndGivenUpAfterNinety) {
    ASSERT_EQ(network(a->format_handshake_initiation(out, InitiationPacing::RateLimited)).size(), initiation::SIZE);
    std::vector<Emitted> sent = tick(*a, 100s);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_GE(expired[0], 90s);
    EXPECT_LT(expired[0], 96s);
    // Zero is the moment of the first initiation above, so the first gap is measured from there.
    Duration last{};
    for (const Emitted& e : sent) {
        if (e.at > expired[0]) continue;
        EXPECT_EQ(e.datagram.size(), initiation::SIZE);
        const Duration gap = e.at - last;
        EXPECT_GE(gap, 5s);
        // The last 250 ms allow for a timer that falls due just after one tick and is noticed at
        // the next.
        EXPECT_LE(gap, 5s + REKEY_TIMEOUT_JITTER_MAX + 250ms);
        last = e.at;
    }
    EXPECT_GE(sent.size(), 17u);
    // Nothing more after giving up, until the driver asks for a new handshake.
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [&](const Emitted& e) { return e.at > expired[0]; }));
    EXPECT_EQ(network(a->format_handshake_initiation(out, InitiationPacing::RateLimited)).size(), initiation::SIZE);
}

// The tunnel task answers ConnectionExpired with a new initiation: against a silent
// peer that must give a steady stream of initiations, also across the key wipe.
TEST_F(Timed, DriverThatRestartsAfterExpiryKeepsTrying) {
    handshake(*a, *b);  // keys exist, so the wipe after ZERO_KEY_MATERIAL_TIME happens too
    ASSERT_EQ(network(a->encapsulate(ipv4_packet(20), out)).size(), data::MIN_SIZE + 32);
    Duration last_initiation{}, longest_gap{};
    // A loop of its own instead of tick(), because an expiry has to be answered within the same
    // step.
    for (Duration t{}; t < 20min; t += 250ms) {
        clock.advance(250ms);
        TunnelResult r = a->update_timers(out);
        if (failure(r) == WireGuardError::ConnectionExpired) {
            expired.push_back(t);
            // Replaces the result, so the restart counts as an initiation in the size check below.
            r = a->format_handshake_initiation(out, InitiationPacing::RateLimited);
        }
        if (network(r).size() == initiation::SIZE) {
            // Zero means that none has been seen yet, so the quiet time before the first one is
            // not taken for a gap.
            if (last_initiation != Duration{}) longest_gap = std::max(longest_gap, t - last_initiation);
            last_initiation = t;
        }
    }
    // Giving up about every 90 s comes to some 13 times in 20 minutes.
    EXPECT_GE(expired.size(), 10u);
    EXPECT_LE(longest_gap, REKEY_TIMEOUT + REKEY_TIMEOUT_JITTER_MAX + 250ms);
    // The stream must still be running in the last minute, since a stop near the end would not
    // show up as a gap.
    EXPECT_GT(last_initiation, 19min);
}

TEST_F(Timed, GivingUpDropsWaitingPackets) {
    ASSERT_EQ(network(a->encapsulate(ipv4_packet(40), out)).size(), initiation::SIZE);
    // Long enough to pass the 90 s limit for attempts, which is when the waiting packet is
    // dropped.
    tick(*a, 95s);
    ASSERT_EQ(expired.size(), 1u);
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer resp = network(b->decapsulate(init, out));
    Buffer confirm = network(a->decapsulate(resp, out));
    EXPECT_EQ(confirm.size(), data::MIN_SIZE);  // a keep-alive, not the old packet
    EXPECT_TRUE(done(a->flush_queued(out)));
}

TEST_F(Timed, InitiatorRekeysAfterRekeyAfterTime) {
    handshake(*a, *b);
    // One second short of the limit, where sending must not cause a new handshake; the 2 s step
    // below lands one second past it.
    clock.advance(REKEY_AFTER_TIME - 1s);
    EXPECT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());
    EXPECT_TRUE(done(a->update_timers(out)));
    clock.advance(2s);
    Buffer d = network(a->encapsulate(ipv4_packet(20), out));
    EXPECT_EQ(tunnel_packet(b->decapsulate(d, out2)), ipv4_packet(20));  // still sent on the old keys
    // The packet itself went out as usual; the initiation it calls for leaves with the next timer
    // run.
    EXPECT_EQ(network(a->update_timers(out)).size(), initiation::SIZE);
}

TEST_F(Timed, RekeyAfterTheMessageLimit) {
    a_config.rekey_after_messages = 5;
    make();
    handshake(*a, *b);             // the keep-alive used counter 0
    clock.advance(REKEY_TIMEOUT);  // past the initiation rate limit
    // These four use counters 1 to 4 and stay below the limit of 5. The packet after the loop uses
    // counter 5 and brings on the new handshake.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());
        EXPECT_TRUE(done(a->update_timers(out))) << i;
    }
    EXPECT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());
    EXPECT_EQ(network(a->update_timers(out)).size(), initiation::SIZE);
}

TEST_F(Timed, KeysAreNotUsedAfterRejectLimits) {
    handshake(*a, *b);
    Buffer old = network(b->encapsulate(ipv4_packet(20), out));
    // Exactly at the limit, so the session must count as expired from that moment and not just
    // after it.
    clock.advance(REJECT_AFTER_TIME);
    EXPECT_EQ(failure(a->decapsulate(old, out)), WireGuardError::ExpiredSession);
    // Sending needs a new handshake; the packet waits for it.
    EXPECT_EQ(network(a->encapsulate(ipv4_packet(20), out)).size(), initiation::SIZE);

    // The keep-alive takes counter 0 and two packets take 1 and 2. The third would need counter 3,
    // so it waits and an initiation comes out.
    a_config.reject_after_messages = 3;
    make();
    handshake(*a, *b);
    clock.advance(REKEY_TIMEOUT);
    EXPECT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());
    EXPECT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());
    EXPECT_EQ(network(a->encapsulate(ipv4_packet(20), out)).size(), initiation::SIZE);
}

TEST_F(Timed, PassiveKeepaliveAnswersDataAfterTenSeconds) {
    handshake(*a, *b);
    ASSERT_FALSE(send(*a, *b, ipv4_packet(20)).empty());
    std::vector<Emitted> sent = tick(*b, 30s);
    // Just one in 30 s: the keep-alive answers the data once and does not repeat.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].datagram.size(), data::MIN_SIZE);
    EXPECT_GE(sent[0].at, KEEPALIVE_TIMEOUT);
    EXPECT_LE(sent[0].at, KEEPALIVE_TIMEOUT + 250ms);
    EXPECT_TRUE(done(a->decapsulate(sent[0].datagram, out)));
}

TEST_F(Timed, DataWithoutAnswerStartsANewHandshake) {
    handshake(*a, *b);
    ASSERT_FALSE(network(a->encapsulate(ipv4_packet(20), out)).empty());  // b never hears it
    // The handshake is due 10 + 5 = 15 s after the data; the extra second covers jitter and the
    // tick.
    std::vector<Emitted> sent = tick(*a, 16s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].datagram.size(), initiation::SIZE);
    EXPECT_GE(sent[0].at, KEEPALIVE_TIMEOUT + REKEY_TIMEOUT);
}

TEST_F(Timed, PersistentKeepaliveKeepsAnIdleTunnelWarm) {
    a_config.persistent_keepalive = 25s;
    make();
    handshake(*a, *b);
    std::vector<Emitted> sent = tick(*a, 60s);
    // Due at 25 s and 50 s, the next only at 75 s. 25 s is a whole number of ticks, so the times
    // can be compared exactly.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].datagram.size(), data::MIN_SIZE);
    EXPECT_EQ(sent[0].at, 25s);
    EXPECT_EQ(sent[1].at, 50s);
    EXPECT_TRUE(done(b->decapsulate(sent[0].datagram, out)));
}

TEST_F(Timed, KeysAreWipedAfterThreeRejectTimes) {
    handshake(*a, *b);
    // Encrypted while the keys still exist, to be delivered after they are gone.
    Buffer late = network(b->encapsulate(ipv4_packet(20), out));
    tick(*a, ZERO_KEY_MATERIAL_TIME - 1s);
    EXPECT_TRUE(expired.empty());
    EXPECT_TRUE(a->stats().time_since_handshake);
    // Crosses the wipe time, which lies 1 s into this span.
    tick(*a, 2s);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_FALSE(a->stats().time_since_handshake);
    // Not ExpiredSession as for a session that is merely too old: the session is gone, so its
    // index is unknown.
    EXPECT_EQ(failure(a->decapsulate(late, out)), WireGuardError::WrongIndex);
    EXPECT_EQ(network(a->encapsulate(ipv4_packet(20), out)).size(), initiation::SIZE);
}

}  // namespace
}  // namespace vtr::wireguard::test
