// libFuzzer entry: one datagram into an engine that holds a live session, so that
// data messages reach the replay window and decryption, not only the header checks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wireguard/engine_fixture.hpp"

namespace {

using namespace vtr::wireguard;
using namespace vtr::wireguard::test;

struct Harness {
    FakeClock clock;
    FakeRandom rng_a{1}, rng_b{2};
    std::unique_ptr<Tunnel> a, b;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);

    Harness() {
        TunnelConfig ac, bc;
        ac.static_private = key_from(1);
        bc.static_private = key_from(2);
        ac.peer_public = public_key_of(bc.static_private);
        bc.peer_public = public_key_of(ac.static_private);
        a = std::move(Tunnel::create(ac, clock, rng_a).value());
        b = std::move(Tunnel::create(bc, clock, rng_b).value());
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
    (void)h.b->decapsulate({data, size}, h.out);
    (void)h.b->update_timers(h.out);
    return 0;
}
