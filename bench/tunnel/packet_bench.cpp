// What one full packet costs on the data path, each step on its own: the
// cipher (ours against libsodium's, which the data path used before), the
// checksum of an outgoing segment (ours against the plain two bytes per
// addition), and a draw from the system's random source (which the timer
// jitter once made for every sent packet). Nanoseconds per 1420-byte packet,
// best of five runs.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/random.hpp"
#include "vtr_checksum.h"
#include "wireguard/crypto.hpp"

namespace {

constexpr std::size_t kPacket = 1420;
constexpr int kRounds = 5;

// Averages over `per_round` calls, which evens out the clock's own cost, and keeps the lowest of
// the rounds, the one least disturbed by other work. 200000 calls in 100 ms give 500 ns. The step
// receives its index within the round.
template <typename F>
double best_ns(int per_round, F&& step) {
    double best = 1e18;
    for (int r = 0; r < kRounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < per_round; ++i) step(i);
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / per_round);
    }
    return best;
}

// The ones' complement sum, folded to 16 bits and not inverted.
std::uint16_t two_bytes_at_a_time(const std::uint8_t* p, int len) {
    std::uint32_t sum = 0;
    // The 32-bit sum cannot overflow at this size: 710 pairs of at most 65535 add up to 46529850.
    for (; len > 1; p += 2, len -= 2) sum += static_cast<std::uint32_t>(p[0] | p[1] << 8);
    if (len == 1) sum += *p;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Volatile, so the compiler has to store each result and cannot drop the calls that produce it.
volatile std::uint32_t sink;

}  // namespace

int main() {
    // sodium_init returns 1 when the library is already set up, so only a negative value is an
    // error.
    if (!vtr::wireguard::crypto_init().ok() || sodium_init() < 0) return 1;
    vtr::wireguard::Key key;
    key.fill(0x42);
    // The 16 extra bytes take the authentication tag, which both ciphers here place behind the
    // data.
    std::vector<std::uint8_t> packet(kPacket + 16, 0x5a);
    std::uint8_t nonce[12] = {};

    // Encrypts in place, so each call works on the output of the one before; the index serves as
    // the packet counter.
    double ours_seal = best_ns(200000, [&](int i) {
        vtr::wireguard::aead_encrypt(key, std::uint64_t(i), std::span(packet.data(), kPacket), {}, packet.data());
    });
    double sodium_seal = best_ns(200000, [&](int i) {
        // Four zero bytes, then the counter with its low byte first. An int fills bytes 4 to 7,
        // and the upper half stays zero.
        std::memcpy(nonce + 4, &i, sizeof i);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(packet.data(), packet.data() + kPacket, nullptr,
                                                           packet.data(), kPacket, nullptr, 0, nullptr, nonce,
                                                           key.data());
    });
    std::vector<std::uint8_t> sealed(kPacket + 16), opened(kPacket);
    // Sealed once with counter 7 into its own buffer, so both libraries open the same packet again
    // and again.
    vtr::wireguard::aead_encrypt(key, 7, std::span(packet.data(), kPacket), {}, sealed.data());
    double ours_open = best_ns(200000, [&](int) {
        sink = vtr::wireguard::aead_decrypt(key, 7, sealed, {}, opened.data());
    });
    // The last seal left 199999 here, bytes 3f 0d 03 00, so all four are set again to make the
    // counter 7.
    nonce[4] = 7;
    nonce[5] = nonce[6] = nonce[7] = 0;
    double sodium_open = best_ns(200000, [&](int) {
        sink = crypto_aead_chacha20poly1305_ietf_decrypt_detached(opened.data(), nullptr, sealed.data(), kPacket,
                                                                  sealed.data() + kPacket, nullptr, 0, nonce,
                                                                  key.data());
    });
    // Starting at offset 0 and 1 in turn covers even and odd addresses. The shifted run ends at
    // byte 1421, still within the buffer.
    double ours_sum = best_ns(1000000, [&](int i) { sink = vtr_lwip_chksum(packet.data() + (i & 1), kPacket); });
    double plain_sum =
        best_ns(1000000, [&](int i) { sink = two_bytes_at_a_time(packet.data() + (i & 1), kPacket); });
    // Does not depend on the packet size; it stands beside the other figures as a cost per packet.
    double draw = best_ns(200000, [&](int) {
        std::uint8_t b[4];
        vtr::platform::random_bytes(b);
        sink = b[0];
    });

    std::printf("one %zu-byte packet, ns (best of %d runs)\n", kPacket, kRounds);
    std::printf("  seal with OpenSSL (data path now)      %8.0f\n", ours_seal);
    std::printf("  seal with libsodium (before)           %8.0f\n", sodium_seal);
    std::printf("  open with OpenSSL (data path now)      %8.0f\n", ours_open);
    std::printf("  open with libsodium (before)           %8.0f\n", sodium_open);
    std::printf("  checksum, eight bytes an addition      %8.0f\n", ours_sum);
    std::printf("  checksum, two bytes an addition        %8.0f\n", plain_sum);
    std::printf("  four random bytes from the system      %8.0f\n", draw);
    return 0;
}
