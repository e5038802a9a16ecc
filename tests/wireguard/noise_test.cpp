// The handshake against an independent implementation (Python: hashlib, hmac and the
// cryptography package's X25519 and ChaCha20-Poly1305), byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "wireguard/cookie.hpp"
#include "wireguard/engine_fixture.hpp"
#include "wireguard/hex.hpp"
#include "wireguard/noise.hpp"

namespace vtr::wireguard::test {
namespace {

// Hands out the same byte over and over: the ephemeral key is then that byte, clamped.
class ConstantRandom final : public RandomSource {
public:
    explicit ConstantRandom(std::uint8_t b) : b_(b) {}
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), b_); }

private:
    std::uint8_t b_;
};

TEST(NoiseKnownAnswer, InitiationResponseAndTransportKeys) {
    ASSERT_TRUE(crypto_init().ok());
    const Key si = key_from(1), sr = key_from(2);
    const Key Si = public_key_of(si), Sr = public_key_of(sr);
    Key psk;
    psk.fill(5);
    Handshake initiator(si, Sr, psk), responder(sr, Si, psk);
    ConstantRandom e_i(0x11), e_r(0x22);

    Buffer init(initiation::SIZE);
    ASSERT_FALSE(
        initiator.create_initiation(0x01020304, WallTime(std::chrono::seconds(1'700'000'000)), e_i, init.data()));
    CookieMaker(Sr).add_macs(init, Instant{});
    EXPECT_EQ(hex(init),
              "01000000040302017b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13ba998d5da7ff6c2c"
              "eecc4039411a06aab1a233ae46d1aa943ddb995de57e84a7afbe2d18e867a7bd24cc2bda7396dc2eafb0226d347aeb54"
              "689d526c3cb55b3763237fefb02790e9d8cb9aa9788ac9396c6f51d117acb2a09841d190000000000000000000000000"
              "00000000");

    ASSERT_FALSE(responder.consume_initiation(init, Instant{}));
    Buffer resp(response::SIZE);
    auto r_keys = responder.create_response(0x0a0b0c0d, e_r, resp.data());
    ASSERT_TRUE(std::holds_alternative<SessionKeys>(r_keys));
    CookieMaker(Si).add_macs(resp, Instant{});
    EXPECT_EQ(hex(resp),
              "020000000d0c0b0a040302010faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20da75e928"
              "7a65b645bd9203a60a440c561a4b0f0aa58464b71071ba2255dabb5800000000000000000000000000000000");

    auto i_keys = initiator.consume_response(resp);
    ASSERT_TRUE(std::holds_alternative<SessionKeys>(i_keys));
    const SessionKeys& ik = std::get<SessionKeys>(i_keys);
    const SessionKeys& rk = std::get<SessionKeys>(r_keys);
    EXPECT_EQ(hex(ik.send), "a7b5d54d3206cafcee935d56122de2443d4df3af591474b8ae89c04626674546");
    EXPECT_EQ(hex(ik.receive), "719da89daa99353ee9f6a0227d8dfa37fb00429f38a28c85819377eb6725f22c");
    EXPECT_EQ(rk.send, ik.receive);
    EXPECT_EQ(rk.receive, ik.send);
    EXPECT_EQ(ik.remote_index, 0x0a0b0c0du);
    EXPECT_EQ(rk.remote_index, 0x01020304u);
    EXPECT_FALSE(initiator.awaiting_response());
}

// A zero peer key makes every key exchange with it zero: the initiation fails at es, after
// its header and ephemeral key would already have been written.
TEST(NoiseHandshake, FailedInitiationWritesNothing) {
    ASSERT_TRUE(crypto_init().ok());
    Handshake initiator(key_from(1), Key{}, Key{});
    ConstantRandom rng(0x11);
    Buffer out(initiation::SIZE, 0xee);
    EXPECT_EQ(initiator.create_initiation(1, WallTime{}, rng, out.data()), WireGuardError::HandshakeFailed);
    EXPECT_EQ(out, Buffer(initiation::SIZE, 0xee));
    EXPECT_FALSE(initiator.awaiting_response());
}

}  // namespace
}  // namespace vtr::wireguard::test
