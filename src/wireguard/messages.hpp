// Wire layouts and protocol constants of WireGuard, under their protocol names.
//
// Every multi-byte integer on the wire is little-endian. Offsets are byte
// offsets from the start of the datagram.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vtr::wireguard {

using namespace std::chrono_literals;

// Noise protocol name and WireGuard identifier, hashed into the initial chaining key and hash.
inline constexpr char CONSTRUCTION[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char IDENTIFIER[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char LABEL_MAC1[] = "mac1----";
inline constexpr char LABEL_COOKIE[] = "cookie--";

inline constexpr std::size_t KEY_LEN = 32;       // X25519 keys, symmetric keys, hashes
inline constexpr std::size_t AEAD_TAG_LEN = 16;  // Poly1305
inline constexpr std::size_t MAC_LEN = 16;       // mac1, mac2, cookie
inline constexpr std::size_t TAI64N_LEN = 12;
inline constexpr std::size_t XNONCE_LEN = 24;  // XChaCha20-Poly1305 nonce of a cookie reply

// Every message opens with its type byte and three reserved zero bytes.
inline constexpr std::size_t MESSAGE_HEADER_SIZE = 4;

// Message types.
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_INITIATION = 1;
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_RESPONSE = 2;
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_COOKIE = 3;
inline constexpr std::uint8_t MESSAGE_DATA = 4;

// Handshake initiation, 148 bytes.
namespace initiation {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t SENDER = 4;
inline constexpr std::size_t EPHEMERAL = 8;
inline constexpr std::size_t STATIC = 40;     // encrypted static public key + tag
inline constexpr std::size_t TIMESTAMP = 88;  // encrypted TAI64N + tag
inline constexpr std::size_t MAC1 = 116;
inline constexpr std::size_t MAC2 = 132;
inline constexpr std::size_t SIZE = 148;
}  // namespace initiation

// The timestamp an initiation carries encrypted: TAI64N, 12 bytes, big-endian.
namespace timestamp {
inline constexpr std::size_t SECONDS = 0;  // TAI64 label
inline constexpr std::size_t NANOSECONDS = 8;
}  // namespace timestamp

// Handshake response, 92 bytes.
namespace response {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t SENDER = 4;
inline constexpr std::size_t RECEIVER = 8;
inline constexpr std::size_t EPHEMERAL = 12;
inline constexpr std::size_t EMPTY = 44;  // encrypted nothing: the tag alone
inline constexpr std::size_t MAC1 = 60;
inline constexpr std::size_t MAC2 = 76;
inline constexpr std::size_t SIZE = 92;
}  // namespace response

// Cookie reply, 64 bytes.
namespace cookie_reply {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t RECEIVER = 4;
inline constexpr std::size_t NONCE = 8;
inline constexpr std::size_t COOKIE = 32;  // encrypted cookie + tag
inline constexpr std::size_t SIZE = 64;
}  // namespace cookie_reply

// Transport data: header, then the padded encrypted packet and its tag.
namespace data {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t RECEIVER = 4;
inline constexpr std::size_t COUNTER = 8;
inline constexpr std::size_t PAYLOAD = 16;
inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::size_t MIN_SIZE = HEADER_SIZE + AEAD_TAG_LEN;  // a keep-alive
}  // namespace data

inline constexpr std::size_t MESSAGE_PADDING_MULTIPLE = 16;

// Timers and limits.
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = 1ULL << 60;
// The replay window: COUNTER_BITS_TOTAL bits in words, less the word that is cleared as the window enters it.
inline constexpr std::uint64_t COUNTER_BITS_TOTAL = 8192;
inline constexpr std::uint64_t COUNTER_WORD_BITS = std::numeric_limits<std::uint64_t>::digits;
inline constexpr std::uint64_t COUNTER_WINDOW_SIZE = COUNTER_BITS_TOTAL - COUNTER_WORD_BITS;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES =
    std::numeric_limits<std::uint64_t>::max() - COUNTER_WINDOW_SIZE - 1;
inline constexpr std::chrono::seconds REKEY_AFTER_TIME = 120s;
inline constexpr std::chrono::seconds REJECT_AFTER_TIME = 180s;
inline constexpr std::chrono::seconds REKEY_ATTEMPT_TIME = 90s;
inline constexpr std::chrono::seconds REKEY_TIMEOUT = 5s;
inline constexpr std::chrono::milliseconds REKEY_TIMEOUT_JITTER_MAX = 333ms;
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT = 10s;
inline constexpr std::chrono::seconds COOKIE_REFRESH_TIME = 120s;
// A stored cookie is used only while the secret it came from is surely still current.
inline constexpr std::chrono::seconds COOKIE_SECRET_LATENCY = 5s;
// Keys of a session that saw no new handshake are wiped after this long.
inline constexpr std::chrono::seconds ZERO_KEY_MATERIAL_TIME = REJECT_AFTER_TIME * 3;
// An initiator whose session gets this old while receiving asks for a new handshake.
inline constexpr std::chrono::seconds REKEY_ON_RECEIVE_TIME = REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT;
// A responder accepts at most this many initiations per second from its peer.
inline constexpr int INITIATIONS_PER_SECOND = 50;
inline constexpr std::chrono::nanoseconds INITIATION_INTERVAL_MIN =
    std::chrono::nanoseconds(1s) / INITIATIONS_PER_SECOND;
// An initiation's timestamp keeps its nanoseconds only in steps of this many (2^24): the largest
// power of two within INITIATION_INTERVAL_MIN, so that it tells no more than the flood limit does.
inline constexpr std::uint32_t TIMESTAMP_NANOSECOND_STEP =
    std::bit_floor(std::uint32_t(INITIATION_INTERVAL_MIN.count()));
// TAI64 labels count seconds from 2^62 at the start of 1970 TAI; the Unix epoch is 10 s later on that count.
inline constexpr std::uint64_t TAI64_UNIX_EPOCH = (std::uint64_t(1) << 62) + 10;
// Handshake messages per second above which a responder asks for cookies.
inline constexpr int HANDSHAKES_PER_SECOND_UNDER_LOAD = 100;
// A responder stays under load this long after the rate last exceeded that limit.
inline constexpr std::chrono::seconds UNDER_LOAD_AFTER_TIME = 1s;
// Packets kept while no session exists; the oldest is dropped first.
inline constexpr std::size_t MAX_STAGED_PACKETS = 128;

}  // namespace vtr::wireguard
