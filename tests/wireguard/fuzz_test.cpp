// Random and mutated datagrams, fed deterministically: the engine must refuse them
// cleanly (under the sanitizers: without touching memory it does not own) and keep working.
#include "wireguard/engine_fixture.hpp"

namespace vtr::wireguard::test {
namespace {

using namespace std::chrono_literals;

// All random choices come from `noise`, which has a fixed seed, so a failing round comes back when
// the same steps are run again. An extra draw anywhere shifts every later mutation.
class Fuzzed : public EnginePair {
protected:
    // Result lies in 0 to bound - 1. `bound` must not be zero, as the modulo would divide by it;
    // callers add 1 or test for an empty datagram first.
    std::uint32_t next(std::uint32_t bound) {
        std::uint8_t b[4];
        noise.fill(b);
        return load_le32(b) % bound;
    }

    // Works on its own copy, so the stored samples stay genuine from round to round.
    Buffer mutate(Buffer d) {
        switch (next(5)) {
            case 0:  // flip a few bytes
                // The XOR value is 1 to 255, never 0, so each flip changes its byte, though two
                // flips can hit the same byte and cancel out.
                for (std::uint32_t i = 0, n = 1 + next(4); i < n && !d.empty(); ++i) d[next(d.size())] ^= 1 + next(255);
                break;
            case 1: d.resize(next(d.size() + 1)); break;  // truncate
            case 2: d.resize(d.size() + 1 + next(64), std::uint8_t(next(256))); break;
            case 3:
                // Values 0 to 5: the four real message types and one neighbour on either side.
                if (!d.empty()) d[0] = std::uint8_t(next(6));
                break;
            default: {
                d.resize(next(200));
                noise.fill(d);
                // Must follow the fill, which would overwrite it. A real type and zeroed reserved
                // bytes let some of the noise past the first header checks.
                if (!d.empty() && next(2)) d[0] = std::uint8_t(1 + next(4));
                if (d.size() >= 4 && next(2)) d[1] = d[2] = d[3] = 0;
            }
        }
        return d;
    }

    FakeRandom noise{77};
};

TEST_F(Fuzzed, RandomAndMutatedDatagramsNeverBreakTheEngine) {
    // Genuine samples of every message type.
    std::vector<Buffer> samples;
    // With no handshakes allowed, b counts as under load at once and answers with a cookie instead
    // of a response.
    b_config.handshakes_per_second_under_load = 0;
    make();
    Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    samples.push_back(init);
    samples.push_back(network(b->decapsulate(init, out)));  // a cookie reply
    b_config.handshakes_per_second_under_load = HANDSHAKES_PER_SECOND_UNDER_LOAD;
    make();
    init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
    Buffer resp = network(b->decapsulate(init, out));
    samples.push_back(init);
    samples.push_back(resp);
    samples.push_back(network(a->decapsulate(resp, out)));
    // b may only send data once a's first data message has confirmed its session; without this
    // step the last sample would be an initiation.
    ASSERT_FALSE(failure(b->decapsulate(samples.back(), out2)));
    samples.push_back(network(a->encapsulate(ipv4_packet(60), out)));
    samples.push_back(network(b->encapsulate(ipv4_packet(1400), out)));

    for (int i = 0; i < 20000; ++i) {
        const Buffer d = mutate(samples[next(samples.size())]);
        Tunnel& target = next(2) ? *a : *b;
        // Half of the rounds get 0 to 199 bytes of output space, so genuine messages also meet
        // buffers too small for them.
        std::vector<std::uint8_t> small(next(2) ? 65536 : next(200));
        (void)target.decapsulate(d, small);
        if (i % 1000 == 0) {
            clock.advance(1s);
            (void)target.update_timers(out);
        }
    }

    // The pair still shakes hands and carries data.
    clock.advance(10s);
    handshake(*a, *b);
    EXPECT_EQ(send(*a, *b, ipv4_packet(80)), ipv4_packet(80));
    EXPECT_EQ(send(*b, *a, ipv4_packet(80)), ipv4_packet(80));
}

TEST_F(Fuzzed, MalformedDatagramsAreRefusedByName) {
    handshake(*a, *b);
    const Buffer keepalive = network(a->encapsulate({}, out));
    struct Case {
        const char* name;
        Buffer datagram;
        WireGuardError expected;
    };
    Buffer reserved = keepalive;
    reserved[2] = 1;
    Buffer short_data(data::MIN_SIZE - 1, 0);
    short_data[0] = MESSAGE_DATA;
    Buffer long_init(initiation::SIZE + 1, 0);
    long_init[0] = MESSAGE_HANDSHAKE_INITIATION;
    Buffer short_resp(response::SIZE - 1, 0);
    short_resp[0] = MESSAGE_HANDSHAKE_RESPONSE;
    Buffer unknown_index = keepalive;
    // The message keeps a valid shape, so it passes the header checks and fails at the index
    // lookup.
    unknown_index[data::RECEIVER] ^= 0x55;
    const std::vector<Case> cases = {
        {"one byte", {4}, WireGuardError::MalformedDatagram},
        {"unknown type", {9, 0, 0, 0, 1, 2, 3}, WireGuardError::MalformedDatagram},
        {"reserved bytes set", reserved, WireGuardError::MalformedDatagram},
        {"short data", short_data, WireGuardError::MalformedDatagram},
        {"long initiation", long_init, WireGuardError::MalformedDatagram},
        {"short response", short_resp, WireGuardError::MalformedDatagram},
        {"unknown receiver", unknown_index, WireGuardError::WrongIndex},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(b->decapsulate(c.datagram, out)), c.expected) << c.name;

    // A data message that authenticates but holds no IP packet.
    Buffer junk(24, 0x11);
    // The first byte 0x11 gives IP version 1, neither 4 nor 6.
    EXPECT_EQ(failure(b->decapsulate(network(a->encapsulate(junk, out)), out2)), WireGuardError::InvalidPacket);
}

}  // namespace
}  // namespace vtr::wireguard::test
