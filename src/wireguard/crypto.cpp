#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vtr::wireguard {
namespace {

// Fetched once; OpenSSL allows sharing them between threads.
struct Algorithms {
    EVP_MD* blake2s = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MAC* blake2s_mac = nullptr;
    bool sodium_ok = false;
};

Algorithms& algorithms() {
    static Algorithms a = [] {
        Algorithms r;
        r.sodium_ok = sodium_init() >= 0;
        r.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        r.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        r.blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        return r;
    }();
    return a;
}

// A failing primitive after a successful crypto_init means the library itself is broken;
// carrying on would produce unauthenticated or predictable output.
[[noreturn]] void broken() { std::abort(); }

void check(int ok) {
    if (ok != 1) broken();
}

void run_mac(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             std::uint8_t* out, std::size_t out_len) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
    if (!ctx) broken();
    check(EVP_MAC_init(ctx, key.data(), key.size(), params));
    for (Bytes p : parts) check(EVP_MAC_update(ctx, p.data(), p.size()));
    std::size_t written = 0;
    check(EVP_MAC_final(ctx, out, &written, out_len));
    EVP_MAC_CTX_free(ctx);
    if (written != out_len) broken();
}

// One ChaCha20-Poly1305 context per thread and direction, set up once: OpenSSL's
// implementation is markedly faster than libsodium's on this data path, and
// fetching the cipher per packet would cost more than the packet.
EVP_CIPHER_CTX* chacha_context(bool encrypt) {
    struct Contexts {
        EVP_CIPHER_CTX* seal = nullptr;
        EVP_CIPHER_CTX* open = nullptr;
        Contexts() {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
            seal = EVP_CIPHER_CTX_new();
            open = EVP_CIPHER_CTX_new();
            if (!cipher || !seal || !open) broken();
            check(EVP_EncryptInit_ex2(seal, cipher, nullptr, nullptr, nullptr));
            check(EVP_DecryptInit_ex2(open, cipher, nullptr, nullptr, nullptr));
            EVP_CIPHER_free(cipher);
        }
        ~Contexts() {
            EVP_CIPHER_CTX_free(seal);
            EVP_CIPHER_CTX_free(open);
        }
    };
    thread_local Contexts contexts;
    return encrypt ? contexts.seal : contexts.open;
}

void make_nonce(std::uint8_t nonce[12], std::uint64_t counter) {
    std::memset(nonce, 0, 4);
    store_le64(nonce + 4, counter);
}

}  // namespace

void SystemRandom::fill(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

Result<void> crypto_init() {
    Algorithms& a = algorithms();
    if (!a.sodium_ok) return ErrorChain("libsodium konnte nicht initialisiert werden");
    if (!a.blake2s || !a.hmac || !a.blake2s_mac) return ErrorChain("OpenSSL bietet BLAKE2s nicht an");
    return success();
}

void wipe(void* data, std::size_t len) { sodium_memzero(data, len); }

bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

bool is_zero_ct(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

Key hash(std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) broken();
    check(EVP_DigestInit_ex2(ctx, algorithms().blake2s, nullptr));
    for (Bytes p : parts) check(EVP_DigestUpdate(ctx, p.data(), p.size()));
    Key out;
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx, out.data(), &len));
    EVP_MD_CTX_free(ctx);
    if (len != out.size()) broken();
    return out;
}

Key hmac(Bytes key, std::initializer_list<Bytes> parts) {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    Key out;
    run_mac(algorithms().hmac, params, key, parts, out.data(), out.size());
    return out;
}

Mac mac(Bytes key, Bytes input) {
    std::size_t size = MAC_LEN;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    Mac out;
    run_mac(algorithms().blake2s_mac, params, key, {input}, out.data(), out.size());
    return out;
}

void kdf(const Key& chaining_key, Bytes input, std::span<Key> outputs) {
    Key prk = hmac(chaining_key, {input});
    const std::uint8_t one = 1;
    Key t = hmac(prk, {Bytes(&one, 1)});
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i > 0) {
            const std::uint8_t n = std::uint8_t(i + 1);
            t = hmac(prk, {t, Bytes(&n, 1)});
        }
        outputs[i] = t;
    }
    wipe(prk);
    wipe(t);
}

bool dh(Key& out, const Key& private_key, const Key& public_key) {
    // libsodium refuses (returns -1) when the result is all zero.
    if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0 || is_zero_ct(out)) {
        wipe(out);
        return false;
    }
    return true;
}

Key public_key_of(const Key& private_key) {
    Key out;
    crypto_scalarmult_base(out.data(), private_key.data());
    return out;
}

Key generate_private_key(RandomSource& rng) {
    Key k;
    rng.fill(k);
    // Clamped as X25519 wants; libsodium would clamp anyway, this keeps stored keys canonical.
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}

void aead_encrypt(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
    std::uint8_t nonce[12];
    make_nonce(nonce, counter);
    EVP_CIPHER_CTX* ctx = chacha_context(true);
    check(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce, nullptr));
    int n = 0;
    if (!ad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
    check(EVP_EncryptUpdate(ctx, out, &n, plain.data(), static_cast<int>(plain.size())));
    check(EVP_EncryptFinal_ex(ctx, out + n, &n));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_LEN, out + plain.size()));
}

bool aead_decrypt(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
    if (sealed.size() < AEAD_TAG_LEN) return false;
    std::uint8_t nonce[12];
    make_nonce(nonce, counter);
    const std::size_t len = sealed.size() - AEAD_TAG_LEN;
    // The tag is copied first: `out` may overwrite the sealed bytes.
    std::uint8_t tag[AEAD_TAG_LEN];
    std::memcpy(tag, sealed.data() + len, AEAD_TAG_LEN);
    EVP_CIPHER_CTX* ctx = chacha_context(false);
    check(EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce, nullptr));
    int n = 0;
    if (!ad.empty()) check(EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
    check(EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(len)));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_LEN, tag));
    if (EVP_DecryptFinal_ex(ctx, out + n, &n) == 1) return true;
    // Decryption runs before the tag is checked: nothing unauthenticated may stay behind.
    sodium_memzero(out, len);
    return false;
}

void xaead_encrypt(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out) {
    if (key.size() != KEY_LEN || nonce.size() != XNONCE_LEN) broken();
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(), plain.size(),
                                                        ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_decrypt(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out) {
    if (key.size() != KEY_LEN || nonce.size() != XNONCE_LEN || sealed.size() < AEAD_TAG_LEN) return false;
    const std::size_t len = sealed.size() - AEAD_TAG_LEN;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len, sealed.data() + len,
                                                               ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace vtr::wireguard
