// The Noise_IKpsk2 handshake of one peer pair and the transport keys it derives.
//
// One Handshake object serves both roles: as initiator it creates an initiation
// and consumes the response; as responder it consumes an initiation and creates
// the response. A newer operation replaces whatever the previous one left, as
// two simultaneous initiations require. Messages are written and read without
// their macs (the cookie layer adds and checks those). Every failed consume
// leaves the state as it was.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "wireguard/crypto.hpp"
#include "wireguard/errors.hpp"

namespace vtr::wireguard {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Tai64n = std::array<std::uint8_t, TAI64N_LEN>;

// TAI64N label of a wall-clock time, nanoseconds rounded down to TIMESTAMP_NANOSECOND_STEP so that
// the time an initiation was made leaks no more than INITIATIONS_PER_SECOND allows.
Tai64n tai64n(WallTime t);

// Keys and indexes of a freshly derived session.
struct SessionKeys {
    Key send{};
    Key receive{};
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    bool initiator = false;
    ~SessionKeys();
};

class Handshake {
public:
    // `preshared` is all zero when no pre-shared key is configured.
    Handshake(const Key& static_private, const Key& peer_public, const Key& preshared);
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // False when the peer's key gives an all-zero shared secret; such an object must not be used.
    bool usable() const { return usable_; }
    const Key& static_public() const { return static_public_; }

    // Writes an initiation (without macs) into out[0, initiation::SIZE); on failure writes nothing
    // and leaves the state as it was.
    [[nodiscard]] std::optional<WireGuardError> create_initiation(std::uint32_t local_index, WallTime now,
                                                                  RandomSource& rng, std::uint8_t* out);
    // Takes a response to our last initiation; its receiver index must be checked by the caller.
    std::variant<SessionKeys, WireGuardError> consume_response(Bytes message);

    // Takes an initiation from the peer; `now` drives the flood limit.
    std::optional<WireGuardError> consume_initiation(Bytes message, Instant now);
    // Answers the initiation consumed last: writes a response (without macs) into out[0, response::SIZE);
    // on failure writes nothing and forgets that initiation.
    std::variant<SessionKeys, WireGuardError> create_response(std::uint32_t local_index, RandomSource& rng,
                                                              std::uint8_t* out);

    bool awaiting_response() const { return state_ == State::CreatedInitiation; }
    std::uint32_t local_index() const { return local_index_; }
    // Forgets the handshake in progress (not the replay and flood records).
    void clear();

private:
    enum class State { Zeroed, CreatedInitiation, ConsumedInitiation };

    Key static_private_;
    Key static_public_;
    Key peer_public_;
    Key preshared_;
    Key static_static_{};  // DH(static, peer static), fixed for the object's life
    bool usable_ = false;

    State state_ = State::Zeroed;
    Key chaining_key_{};
    Key hash_{};
    Key ephemeral_private_{};
    Key remote_ephemeral_{};
    std::uint32_t local_index_ = 0;
    std::uint32_t remote_index_ = 0;

    std::optional<Tai64n> latest_timestamp_;
    std::optional<Instant> last_initiation_consumed_;
};

}  // namespace vtr::wireguard
