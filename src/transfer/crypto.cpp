#include "transfer/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <semaphore>

#include "text/base64_strict.hpp"

namespace vtr::transfer {

namespace {

// One file may demand 1 GiB of working memory; two at once bounds what
// overlapping imports and exports can take.
std::counting_semaphore<2>& derivation_slots() {
    static std::counting_semaphore<2> slots(2);
    return slots;
}

std::atomic<std::size_t> running{0};

class SlotTurn {
public:
    SlotTurn() {
        derivation_slots().acquire();
        ++running;
    }
    ~SlotTurn() {
        --running;
        derivation_slots().release();
    }
    SlotTurn(const SlotTurn&) = delete;
    SlotTurn& operator=(const SlotTurn&) = delete;
};

ErrorChain bad_parameters(const char* description) {
    return ErrorChain(std::string("Ungültige Schlüsselparameter: ") + description);
}

ErrorChain derivation_failed(const char* description) {
    return ErrorChain(std::string("Schlüsselableitung fehlgeschlagen: ") + description);
}

struct CipherCtx {
    CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* ctx;
};

// OpenSSL counts lengths in int; GCM itself stops at 2^36 - 32 bytes of text.
constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max();
constexpr std::uint64_t kMaxGcmText = (std::uint64_t{1} << 36) - 32;

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in, bool encrypt) {
    std::size_t done = 0;
    while (done < in.size()) {
        std::size_t chunk = std::min(in.size() - done, kMaxChunk);
        int len = 0;
        int ok =
            encrypt
                ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &len, in.data() + done, static_cast<int>(chunk))
                : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &len, in.data() + done, static_cast<int>(chunk));
        if (ok != 1) return false;
        done += chunk;
    }
    return true;
}

}  // namespace

std::size_t derivations_running() { return running.load(); }

Result<Key> derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t m,
                       std::uint32_t t, std::uint32_t p) {
    if (m < 8 || std::uint64_t{m} < std::uint64_t{8} * p) return bad_parameters("memory cost is too small");
    if (t == 0) return bad_parameters("time cost is too small");
    if (p == 0) return bad_parameters("not enough threads");
    if (p >= (std::uint32_t{1} << 24)) return bad_parameters("too many threads");
    if (password.size() > std::numeric_limits<std::uint32_t>::max()) return derivation_failed("password is too long");
    if (salt.size() > std::numeric_limits<std::uint32_t>::max()) return derivation_failed("salt is too long");

    Key key{};
    int rc;
    {
        SlotTurn turn;
        rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                               key.size());
    }
    switch (rc) {
        case ARGON2_OK: return key;
        case ARGON2_SALT_TOO_SHORT: return derivation_failed("salt is too short");
        case ARGON2_MEMORY_ALLOCATION_ERROR: return derivation_failed("not enough memory");
        default: return derivation_failed(argon2_error_message(rc));
    }
}

Result<Bytes> gcm_seal(const Key& key, std::span<const std::uint8_t> nonce, std::string_view aad,
                       std::span<const std::uint8_t> plaintext) {
    const ErrorChain refused("Verschlüsselung fehlgeschlagen");
    if (nonce.size() != kNonceSize || plaintext.size() > kMaxGcmText || aad.size() > kMaxGcmText) return refused;
    CipherCtx c;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return refused;
    Bytes out(plaintext.size() + kTagSize);
    int len = 0;
    if (!update(c.ctx, nullptr, bytes_of(aad), true) || !update(c.ctx, out.data(), plaintext, true) ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
        return refused;
    return out;
}

Result<Bytes> gcm_open(const Key& key, std::span<const std::uint8_t> nonce, std::string_view aad,
                       std::span<const std::uint8_t> sealed) {
    const ErrorChain refused("authentication failed");
    if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return refused;
    const std::size_t text_size = sealed.size() - kTagSize;
    CipherCtx c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return refused;
    Bytes out(text_size);
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    int len = 0;
    if (!update(c.ctx, nullptr, bytes_of(aad), false) || !update(c.ctx, out.data(), sealed.first(text_size), false) ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out.data() + text_size, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return refused;
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    // EVP_EncodeBlock counts in int: feed it whole groups of three bytes.
    constexpr std::size_t kChunk = 3 * (std::size_t{1} << 28);
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        std::size_t n = std::min(kChunk, data.size() - i);
        std::size_t at = out.size();
        out.resize(at + (n + 2) / 3 * 4 + 1);
        int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data.data() + i, static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(written));
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) { return text::decode_base64_strict(text); }

}  // namespace vtr::transfer
