/*
 * Checks key derivation, authenticated encryption and Base64 of the export format against
 * published vectors and, for the key, against libsodium. Beyond correct results it fixes the order
 * in which bad parameters are reported, the limit on simultaneous derivations and the refusal of
 * altered or shortened ciphertext. Binary values are written as hex text and converted by two
 * small helpers. The tests share no state of their own, but the derivation count is common to the
 * whole process.
 */
#include "transfer/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

namespace vtr::transfer {
namespace {

// Takes two digits per byte and drops an odd last one. A pair that does not start with a hex digit
// makes std::stoi throw, which fails the test.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::span<const uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Vectors of the Argon2 reference implementation's test suite (version 0x13).
TEST(ExportKeyDerivation, MatchesTheReferenceVectors) {
    struct Case {
        const char* password;
        const char* salt;
        uint32_t t, m, p;
        const char* key;
    };
    const Case cases[] = {
        {"password", "somesalt", 2, 256, 1, "9df9e31b1f804a4bd52962bf2012318671234e654f516c614978564a3079865c"},
        {"password", "somesalt", 2, 256, 2, "6d0037e0a588dfe0c03f59ea5f1d3af8bda6384b126b27c37b6f3aabda35baad"},
        {"password", "somesalt", 2, 65536, 1, "093a517b09e7ff154925f8ea3645fdfbe942c8f3ed907bdfc041cb6e4fda7f72"},
    };
    for (const auto& c : cases) {
        // derive_key takes memory before time, while the rows list time first: the first row is t
        // = 2 and m = 256.
        auto key = derive_key(bytes_of(c.password), bytes_of(c.salt), c.m, c.t, c.p);
        ASSERT_TRUE(key) << key.error().text();
        EXPECT_EQ(to_hex(key.value()), c.key) << "m=" << c.m << " p=" << c.p;
    }
}

// libsodium carries its own Argon2id; with one lane and a 16-byte salt (all
// it supports) both must derive the same key, the empty password included.
TEST(ExportKeyDerivation, AgreesWithLibsodium) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    const Bytes salt = hex("000102030405060708090a0b0c0d0e0f");
    for (std::string_view password : {"", "Passwort mit Ümlaut", "        "}) {
        auto ours = derive_key(bytes_of(password), salt, 8192, 2, 1);
        ASSERT_TRUE(ours);
        Key theirs{};
        // libsodium counts memory in bytes and derive_key in KiB, hence 8192 * 1024 for the same 8
        // MiB.
        ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), password.data(), password.size(), salt.data(), 2,
                                8192 * 1024, crypto_pwhash_ALG_ARGON2ID13),
                  0);
        EXPECT_EQ(ours.value(), theirs) << password;
    }
}

TEST(ExportKeyDerivation, ChecksItsParametersInOrder) {
    struct Case {
        uint32_t m, t, p;
        const char* expected;
    };
    // Several rows break more than one rule to show which is reported first: memory, then time,
    // then lanes. Memory must be at least 8 per lane, so {8, 1, 2} fails as 8 < 16, and at least 8
    // even with no lanes. In the last row 8 × 0x20000001 is 0x100000008; cut to 32 bits it would
    // be 8 and pass.
    const Case cases[] = {
        {7, 0, 0, "Ungültige Schlüsselparameter: memory cost is too small"},
        {8, 1, 2, "Ungültige Schlüsselparameter: memory cost is too small"},
        {8192, 0, 0, "Ungültige Schlüsselparameter: time cost is too small"},
        {8192, 0, 1, "Ungültige Schlüsselparameter: time cost is too small"},
        {8192, 1, 0, "Ungültige Schlüsselparameter: not enough threads"},
        {0xFFFFFFFF, 1, 1u << 24, "Ungültige Schlüsselparameter: too many threads"},
        // 8 × p overflows 32 bits here; the memory test must not wrap.
        {8, 1, 0x20000001, "Ungültige Schlüsselparameter: memory cost is too small"},
    };
    const Bytes salt(16, 7);
    for (const auto& c : cases) {
        auto key = derive_key(bytes_of("password"), salt, c.m, c.t, c.p);
        ASSERT_FALSE(key) << c.m << " " << c.t << " " << c.p;
        EXPECT_EQ(key.error().text(), c.expected);
        EXPECT_TRUE(key.error().causes().empty());
    }
}

// One file may demand 1 GiB; however many imports and exports overlap, at
// most two derivations may hold their memory at once.
TEST(ExportKeyDerivation, RunsAtMostTwoAtOnce) {
    std::atomic<bool> done{false};
    // Needs no atomic: only the watcher writes it, and it is read here after the join.
    std::size_t most = 0;
    std::thread watcher([&] {
        while (!done) most = std::max(most, derivations_running());
    });
    std::vector<std::thread> workers;
    // Six workers are more than the limit, so some must wait. A failed ASSERT leaves only its own
    // lambda; the thread can still be joined.
    for (int i = 0; i < 6; ++i)
        workers.emplace_back([] { ASSERT_TRUE(derive_key(bytes_of("password"), Bytes(16, 1), 8192, 2, 1)); });
    for (auto& w : workers) w.join();
    // Set only after all workers have ended, so the watcher samples during the whole run; without
    // it the watcher would never stop.
    done = true;
    watcher.join();
    EXPECT_LE(most, 2u);
    // Shows that the watcher saw a derivation at all; otherwise the upper bound would also hold
    // for readings of 0.
    EXPECT_GE(most, 1u);
}

// Test cases 13 and 16 of the published GCM test vectors (McGrew and Viega).
TEST(ExportCipher, MatchesThePublishedGcmVectors) {
    Key zero{};
    // Without plaintext the result is the 16-byte tag alone.
    auto empty = gcm_seal(zero, Bytes(12, 0), "", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(empty.value()), "530f8afbc74536b9a963b4f1c4cb738b");

    Key key{};
    auto k = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    std::copy(k.begin(), k.end(), key.begin());
    const Bytes nonce = hex("cafebabefacedbaddecaf888");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // A view into aad, which must outlive it. The size is given because the bytes are not a
    // terminated string.
    const std::string_view aad_text(reinterpret_cast<const char*>(aad.data()), aad.size());
    const Bytes plain =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
            "aa0de657ba637b39");
    auto sealed = gcm_seal(key, nonce, aad_text, plain);
    ASSERT_TRUE(sealed);
    // Ciphertext and tag come as one value: 60 bytes of plaintext give 76 bytes, the last 16 of
    // them the tag.
    EXPECT_EQ(to_hex(sealed.value()),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
              "6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");

    auto opened = gcm_open(key, nonce, aad_text, sealed.value());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value(), plain);

    Bytes flipped = sealed.value();
    // One changed bit in the ciphertext is enough for refusal; the cases below change the
    // additional data, then pass inputs shorter than a tag.
    flipped[3] ^= 1;
    EXPECT_FALSE(gcm_open(key, nonce, aad_text, flipped));
    EXPECT_FALSE(gcm_open(key, nonce, aad_text.substr(1), sealed.value()));
    EXPECT_FALSE(gcm_open(key, nonce, aad_text, std::span(sealed.value()).first(15)));
    EXPECT_FALSE(gcm_open(key, nonce, aad_text, {}));
}

TEST(ExportBase64, AcceptsOnlyCanonicalText) {
    EXPECT_EQ(base64_encode(bytes_of("")), "");
    EXPECT_EQ(base64_encode(bytes_of("f")), "Zg==");
    EXPECT_EQ(base64_encode(bytes_of("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(bytes_of("foo")), "Zm9v");
    // Covers the last two symbols of the alphabet: the bits of FB FF split into 62 ("+"), 63 ("/")
    // and 60 ("8"), the last filled up with two zero bits.
    EXPECT_EQ(base64_encode(hex("fbff")), "+/8=");

    for (const char* good : {"", "Zg==", "Zm8=", "Zm9v", "+/8="}) {
        auto d = base64_decode(good);
        ASSERT_TRUE(d) << good;
        EXPECT_EQ(base64_encode(d.value()), good);
    }
    // "Zh==" would decode to the same byte as "Zg==" if unused bits were ignored: "h" is 33, so
    // its low four bits are not zero. One byte string must have one text only.
    for (const char* bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v", "Zm9v====", "Zm-_", "=Zm9"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace vtr::transfer
