// libFuzzer entry: one datagram into an engine that holds a live session, so that
// data messages reach the replay window and decryption, not only the header checks.
// Handshake messages get their mac1 computed for the responder's key before they
// go in: a fuzzer never guesses a keyed hash, and without it every initiation and
// response would stop at the first check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wireguard/cookie.hpp"
#include "wireguard/engine_fixture.hpp"
#include "wireguard/messages.hpp"

namespace {

using namespace vtr::wireguard;
using namespace vtr::wireguard::test;

struct Harness {
    FakeClock clock;
    FakeRandom rng_a{1}, rng_b{2};
    std::unique_ptr<Tunnel> a, b;
    std::unique_ptr<CookieMaker> to_b;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);

    Harness() {
        TunnelConfig ac, bc;
        ac.static_private = key_from(1);
        bc.static_private = key_from(2);
        ac.peer_public = public_key_of(bc.static_private);
        bc.peer_public = public_key_of(ac.static_private);
        a = std::move(Tunnel::create(ac, clock, rng_a).value());
        b = std::move(Tunnel::create(bc, clock, rng_b).value());
        to_b = std::make_unique<CookieMaker>(ac.peer_public);
        Buffer init = network(a->format_handshake_initiation(out, InitiationPacing::RateLimited));
        Buffer resp = network(b->decapsulate(init, out));
        Buffer confirm = network(a->decapsulate(resp, out));
        (void)b->decapsulate(confirm, out);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    h.clock.advance(std::chrono::milliseconds(size));
    Buffer d(data, data + size);
    const bool initiation = size == initiation::SIZE && d[0] == MESSAGE_HANDSHAKE_INITIATION;
    const bool response = size == response::SIZE && d[0] == MESSAGE_HANDSHAKE_RESPONSE;
    if (initiation || response) h.to_b->add_macs(d, h.clock.now());
    (void)h.b->decapsulate(d, h.out);
    (void)h.b->update_timers(h.out);
    return 0;
}
