// Known answers of the primitives and the replay window's rules.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "wireguard/crypto.hpp"
#include "wireguard/hex.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/replay.hpp"

namespace vtr::wireguard {
namespace {

using test::hex;

// The terminating zero is not counted, so text("") has length zero and serves as empty associated
// data.
Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

class Primitives : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no primitive runs without
    // its setup.
    void SetUp() override { ASSERT_TRUE(crypto_init().ok()); }
};

TEST_F(Primitives, ConstructionAndIdentifierHashes) {
    const Key c = hash({text(CONSTRUCTION)});
    EXPECT_EQ(hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    // The pieces of the list are hashed one after another as a single message, so this chains the
    // identifier onto the first hash.
    EXPECT_EQ(hex(hash({c, text(IDENTIFIER)})), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// Expected values computed with Python's hashlib.blake2s and hmac modules.
TEST_F(Primitives, KdfAndKeyedMacMatchAnIndependentImplementation) {
    const Key ck = hash({text(CONSTRUCTION)});
    std::uint8_t input[32];
    // The input is the bytes 0 to 31 in order, which is easy to rebuild in another implementation.
    for (int i = 0; i < 32; ++i) input[i] = std::uint8_t(i);
    Key out[3];
    kdf(ck, input, out);
    EXPECT_EQ(hex(out[0]), "6ff66e10ab4a55ac8144a867fcd9f8ee64d4bd6239223338cb3437cf085ab031");
    EXPECT_EQ(hex(out[1]), "203b22d63d63e35cebb9e40210cf8c1d7f90879428a4c766cda9ef34bb299398");
    EXPECT_EQ(hex(out[2]), "35a7b2fc3e4f59db341dbe588e3b75897980c463d5bbb855f8ed8134ff40133a");

    Key mac_key;
    mac_key.fill(7);
    // The expected text has 32 hex digits, so the keyed MAC is 16 bytes long, half the size of a
    // hash.
    EXPECT_EQ(hex(mac(mac_key, text("abc"))), "d7eed27fa1b07790a9c597b6f81e48f3");
}

TEST_F(Primitives, AllZeroSharedSecretIsRejected) {
    Key priv;
    priv.fill(0x42);
    Key zero_point{};  // a low-order point: every scalar gives zero
    Key out;
    // Filled with ones first, so the zero check below proves that dh wrote the result and did not
    // just leave the buffer alone.
    out.fill(1);
    EXPECT_FALSE(dh(out, priv, zero_point));
    EXPECT_TRUE(is_zero_ct(out));
    // The same private key with a proper public key succeeds, so the refusal above is due to the
    // point and not to the key.
    EXPECT_TRUE(dh(out, priv, public_key_of(priv)));
}

TEST_F(Primitives, AeadRoundTripAndTamperDetection) {
    Key k;
    k.fill(3);
    // The text fills 16 bytes and the rest is zero, so the message ends inside a second 16-byte
    // block. The sealed form needs 20 + 16 = 36 bytes because the tag follows the ciphertext.
    std::uint8_t plain[20] = "sixteen+ bytes!!";
    std::uint8_t sealed[36];
    aead_encrypt(k, 7, plain, text("ad"), sealed);
    std::uint8_t back[20];
    ASSERT_TRUE(aead_decrypt(k, 7, sealed, text("ad"), back));
    EXPECT_EQ(std::memcmp(back, plain, 20), 0);
    // A wrong counter gives another nonce, so an untouched message must fail too. The flipped
    // ciphertext bit below is then tried with the right counter.
    EXPECT_FALSE(aead_decrypt(k, 8, sealed, text("ad"), back));
    sealed[3] ^= 1;
    EXPECT_FALSE(aead_decrypt(k, 7, sealed, text("ad"), back));
}

// The data path's AEAD against libsodium's, both ways, for the sizes that
// matter (empty keepalive, around one Poly1305 block, a full packet), with and
// without associated data, in place and apart.
TEST_F(Primitives, AeadMatchesAnIndependentImplementation) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x80 + i);
    const std::uint64_t counter = 0x0102030405060708ULL;
    // Four zero bytes, then the counter with its lowest byte first. As every byte of the counter
    // differs, a wrong byte order cannot go unnoticed.
    std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    for (std::size_t size : {0, 1, 15, 16, 17, 1420, 1500}) {
        for (const char* ad : {"", "ad"}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, ad \"" << ad << "\"");
            std::vector<std::uint8_t> plain(size);
            for (std::size_t i = 0; i < size; ++i) plain[i] = std::uint8_t(i * 7);
            const Bytes extra = text(ad);

            std::vector<std::uint8_t> ours(size + AEAD_TAG_LEN);
            aead_encrypt(k, counter, plain, extra, ours.data());
            std::vector<std::uint8_t> theirs(size + AEAD_TAG_LEN);
            unsigned long long theirs_len = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, plain.data(), size, extra.data(),
                                                      extra.size(), nullptr, nonce, k.data());
            EXPECT_EQ(ours, theirs);

            // Input and output are the same memory here. The buffer keeps its 16 tag bytes at the
            // end, so just the first part is compared with the plaintext.
            std::vector<std::uint8_t> in_place = theirs;
            ASSERT_TRUE(aead_decrypt(k, counter, in_place, extra, in_place.data()));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

            std::vector<std::uint8_t> tampered = theirs;
            // The last byte belongs to the tag, so the ciphertext is intact and a careless
            // implementation could still decrypt it correctly.
            tampered.back() ^= 0x40;
            // Filled with 0xee, so the zeros expected below show that the output was wiped and not
            // merely left untouched.
            std::vector<std::uint8_t> out(size, 0xee);
            EXPECT_FALSE(aead_decrypt(k, counter, tampered, extra, out.data()));
            EXPECT_EQ(out, std::vector<std::uint8_t>(size, 0)) << "nothing unauthenticated is left behind";
        }
    }
}

TEST(Tai64n, LabelIsBigEndianAndNanosecondsAreCoarse) {
    // The label is 2^62 + 10 plus the seconds, so one second gives a final byte of 0x0b. For the
    // nanoseconds, 123456789 / 2^24 is 7.36, which is cut to 7 and stored as 0x07000000.
    const WallTime t{std::chrono::seconds(1) + std::chrono::nanoseconds(123'456'789)};
    const Tai64n s = tai64n(t);
    EXPECT_EQ(hex(s),
              "400000000000000b"
              "07000000");  // 123456789 rounded down to 2^24 steps
    // A step of 2^24 ns is about 16.8 ms, so 17 ms later is sure to fall into a later step.
    // Comparing the hex texts works because the stamps have a fixed width and the highest byte
    // first.
    EXPECT_LT(hex(tai64n(t)), hex(tai64n(t + std::chrono::milliseconds(17))));
}

// One step of a replay scenario: mark (as after authentication) or only check.
struct ReplayStep {
    std::uint64_t counter;
    bool expected;
    bool mark = true;
};

// The name becomes part of the test's name, where the framework accepts only letters, digits and
// underscores.
struct ReplayCase {
    const char* name;
    std::vector<ReplayStep> steps;
};

class ReplayTable : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTable, AcceptsEachCounterOnceWithinTheWindow) {
    // One window lives through all steps of a case, so each expected answer depends on the steps
    // before it.
    ReplayWindow w;
    int i = 0;
    for (const ReplayStep& s : GetParam().steps) {
        if (s.mark)
            EXPECT_EQ(w.mark(s.counter), s.expected) << "step " << i << " counter " << s.counter;
        else
            EXPECT_EQ(w.can_accept(s.counter), s.expected) << "step " << i << " counter " << s.counter;
        ++i;
    }
}

constexpr std::uint64_t W = COUNTER_WINDOW_SIZE;

// In OldBeyondWindow the newest counter is W + 10: 10 lies exactly W behind it and is still
// accepted, while 9 is one too old. In LimitRejected the limit itself is refused and must leave
// the window unchanged, since the counter just below it is then accepted once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTable,
    ::testing::Values(
        ReplayCase{"InOrder", {{0, true}, {1, true}, {2, true}, {3, true}}},
        ReplayCase{"Duplicate", {{0, true}, {0, false}, {5, true}, {5, false}, {0, false}}},
        ReplayCase{"ReorderedWithinWindow", {{10, true}, {3, true}, {9, true}, {3, false}, {11, true}}},
        ReplayCase{"OldBeyondWindow", {{W + 10, true}, {10, true}, {9, false}, {W + 9, true}}},
        // The counter 100 + 8192 shares its bit with 100, which the jump must have cleared.
        ReplayCase{"FarJumpClearsTheRing", {{100, true}, {100 + 8192 + 64, true}, {100 + 8192, true}, {100, false}}},
        ReplayCase{"CheckDoesNotMark", {{4, true, false}, {4, true, false}, {4, true}, {4, false, false}}},
        ReplayCase{
            "LimitRejected",
            {{REJECT_AFTER_MESSAGES, false}, {REJECT_AFTER_MESSAGES - 1, true}, {REJECT_AFTER_MESSAGES - 1, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vtr::wireguard
