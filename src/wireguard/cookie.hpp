// mac1, mac2 and cookie replies: the denial-of-service defence of handshake messages.
//
// Every handshake message ends in mac1 (keyed by the receiver's static public key,
// so only messages meant for us pass cheaply) and mac2 (keyed by a cookie the
// receiver handed out, or zero). A responder under load answers a message without
// a valid mac2 with a cookie reply instead of doing the expensive handshake.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "wireguard/crypto.hpp"

namespace vtr::wireguard {

using Instant = std::chrono::steady_clock::time_point;

// The checking side: verifies macs of messages sent to us and makes cookie replies.
class CookieChecker {
public:
    explicit CookieChecker(const Key& own_public);
    ~CookieChecker();

    // `message` is a whole handshake message; mac1 and mac2 are its last 32 bytes.
    bool mac1_valid(Bytes message) const;
    // `source` is the sender's address in any stable encoding (empty when unknown).
    bool mac2_valid(Bytes message, Bytes source, Instant now, RandomSource& rng);
    // Writes a cookie reply (cookie_reply::SIZE bytes) for `message`, whose sender index is `receiver`.
    void write_reply(Bytes message, std::uint32_t receiver, Bytes source, Instant now, RandomSource& rng,
                     std::uint8_t* out);

private:
    Mac cookie_for(Bytes source, Instant now, RandomSource& rng);

    Key mac1_key_;
    Key encryption_key_;
    Key secret_{};
    std::optional<Instant> secret_born_;
};

// The sending side: adds macs to messages for the peer and keeps the cookie it sent us.
class CookieMaker {
public:
    explicit CookieMaker(const Key& peer_public);
    ~CookieMaker();

    // Fills mac1 and mac2 (zero unless a fresh cookie is held) into the last 32 bytes of `message`.
    void add_macs(std::span<std::uint8_t> message, Instant now);
    // Takes the cookie from a reply to the message we sent last; false when it does not authenticate.
    bool consume_reply(Bytes reply, Instant now);
    bool has_fresh_cookie(Instant now) const;

private:
    Key mac1_key_;
    Key encryption_key_;
    Mac cookie_{};
    std::optional<Instant> cookie_born_;
    Mac last_mac1_{};
    bool last_mac1_valid_ = false;
};

}  // namespace vtr::wireguard
