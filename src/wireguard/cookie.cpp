#include "wireguard/cookie.hpp"

#include <cstring>

namespace vtr::wireguard {
namespace {

Bytes label(const char* text) { return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)}; }

// Everything before mac1, and everything before mac2.
Bytes before_mac1(Bytes message) { return message.first(message.size() - 2 * MAC_LEN); }
Bytes before_mac2(Bytes message) { return message.first(message.size() - MAC_LEN); }
Bytes mac1_of(Bytes message) { return message.subspan(message.size() - 2 * MAC_LEN, MAC_LEN); }
Bytes mac2_of(Bytes message) { return message.subspan(message.size() - MAC_LEN, MAC_LEN); }

}  // namespace

CookieChecker::CookieChecker(const Key& own_public)
    : mac1_key_(hash({label(LABEL_MAC1), own_public})), encryption_key_(hash({label(LABEL_COOKIE), own_public})) {}

CookieChecker::~CookieChecker() {
    wipe(secret_);
    wipe(encryption_key_);
}

bool CookieChecker::mac1_valid(Bytes message) const {
    if (message.size() < 2 * MAC_LEN) return false;
    const Mac expected = mac(mac1_key_, before_mac1(message));
    return equal_ct(expected, mac1_of(message));
}

Mac CookieChecker::cookie_for(Bytes source, Instant now, RandomSource& rng) {
    if (!secret_born_ || now - *secret_born_ >= COOKIE_REFRESH_TIME) {
        rng.fill(secret_);
        secret_born_ = now;
    }
    return mac(secret_, source);
}

bool CookieChecker::mac2_valid(Bytes message, Bytes source, Instant now, RandomSource& rng) {
    if (message.size() < 2 * MAC_LEN) return false;
    Mac cookie = cookie_for(source, now, rng);
    const Mac expected = mac(cookie, before_mac2(message));
    wipe(cookie);
    return equal_ct(expected, mac2_of(message));
}

void CookieChecker::write_reply(Bytes message, std::uint32_t receiver, Bytes source, Instant now, RandomSource& rng,
                                std::uint8_t* out) {
    std::memset(out, 0, cookie_reply::SIZE);
    out[cookie_reply::TYPE] = MESSAGE_HANDSHAKE_COOKIE;
    store_le32(out + cookie_reply::RECEIVER, receiver);
    rng.fill({out + cookie_reply::NONCE, XNONCE_LEN});
    Mac cookie = cookie_for(source, now, rng);
    xaead_encrypt(encryption_key_, Bytes(out + cookie_reply::NONCE, XNONCE_LEN), cookie, mac1_of(message),
                  out + cookie_reply::COOKIE);
    wipe(cookie);
}

CookieMaker::CookieMaker(const Key& peer_public)
    : mac1_key_(hash({label(LABEL_MAC1), peer_public})), encryption_key_(hash({label(LABEL_COOKIE), peer_public})) {}

CookieMaker::~CookieMaker() {
    wipe(cookie_);
    wipe(encryption_key_);
}

bool CookieMaker::has_fresh_cookie(Instant now) const {
    return cookie_born_ && now - *cookie_born_ < COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY;
}

void CookieMaker::add_macs(std::span<std::uint8_t> message, Instant now) {
    const std::size_t mac1_at = message.size() - 2 * MAC_LEN;
    const Mac m1 = mac(mac1_key_, before_mac1(message));
    std::memcpy(message.data() + mac1_at, m1.data(), MAC_LEN);
    last_mac1_ = m1;
    last_mac1_valid_ = true;
    Mac m2{};
    if (has_fresh_cookie(now)) m2 = mac(cookie_, before_mac2(message));
    std::memcpy(message.data() + mac1_at + MAC_LEN, m2.data(), MAC_LEN);
}

bool CookieMaker::consume_reply(Bytes reply, Instant now) {
    if (reply.size() != cookie_reply::SIZE || !last_mac1_valid_) return false;
    Mac cookie;
    if (!xaead_decrypt(encryption_key_, reply.subspan(cookie_reply::NONCE, XNONCE_LEN),
                       reply.subspan(cookie_reply::COOKIE, MAC_LEN + AEAD_TAG_LEN), last_mac1_, cookie.data()))
        return false;
    cookie_ = cookie;
    wipe(cookie);
    cookie_born_ = now;
    // One cookie per message sent; a second reply to the same message is ignored.
    last_mac1_valid_ = false;
    return true;
}

}  // namespace vtr::wireguard
