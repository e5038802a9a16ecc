#include "wireguard/noise.hpp"

#include <cstring>

namespace vtr::wireguard {
namespace {

Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

// The chaining key and hash every handshake starts from.
struct Initial {
    Key chaining_key;
    Key hash;
};

const Initial& initial() {
    static const Initial i = [] {
        Initial r;
        r.chaining_key = hash({text(CONSTRUCTION)});
        r.hash = hash({r.chaining_key, text(IDENTIFIER)});
        return r;
    }();
    return i;
}

// The running state of one handshake computation; wiped when it goes out of scope.
struct Transcript {
    Key ck;
    Key h;
    ~Transcript() {
        wipe(ck);
        wipe(h);
    }
    void mix_hash(Bytes data) { h = hash({h, data}); }
    void mix_key(Bytes input) {
        Key out[1];
        kdf(ck, input, out);
        ck = out[0];
        wipe(out[0]);
    }
    // Mixes a DH result into the chaining key and returns the derived encryption key.
    Key mix_key2(Bytes input) {
        Key out[2];
        kdf(ck, input, out);
        ck = out[0];
        Key k = out[1];
        wipe(out[0]);
        wipe(out[1]);
        return k;
    }
};

struct Wiped {
    Key k{};
    ~Wiped() { wipe(k); }
};

void derive_transport(const Key& ck, SessionKeys& keys) {
    Key out[2];
    kdf(ck, {}, out);
    keys.send = keys.initiator ? out[0] : out[1];
    keys.receive = keys.initiator ? out[1] : out[0];
    wipe(out[0]);
    wipe(out[1]);
}

}  // namespace

Tai64n tai64n(WallTime t) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
    const auto secs = duration_cast<seconds>(since_epoch);
    std::uint32_t nanos = std::uint32_t((since_epoch - secs).count());
    nanos -= nanos % TIMESTAMP_NANOSECOND_STEP;
    Tai64n out;
    store_be64(out.data() + timestamp::SECONDS, TAI64_UNIX_EPOCH + std::uint64_t(secs.count()));
    store_be32(out.data() + timestamp::NANOSECONDS, nanos);
    return out;
}

SessionKeys::~SessionKeys() {
    wipe(send);
    wipe(receive);
}

Handshake::Handshake(const Key& static_private, const Key& peer_public, const Key& preshared)
    : static_private_(static_private),
      static_public_(public_key_of(static_private)),
      peer_public_(peer_public),
      preshared_(preshared) {
    usable_ = dh(static_static_, static_private_, peer_public_);
}

Handshake::~Handshake() {
    clear();
    wipe(static_private_);
    wipe(preshared_);
    wipe(static_static_);
}

void Handshake::clear() {
    state_ = State::Zeroed;
    wipe(chaining_key_);
    wipe(hash_);
    wipe(ephemeral_private_);
    wipe(remote_ephemeral_);
    local_index_ = 0;
    remote_index_ = 0;
}

void Handshake::create_initiation(std::uint32_t local_index, WallTime now, RandomSource& rng,
                                  std::uint8_t* out) {
    std::memset(out, 0, initiation::SIZE);
    out[initiation::TYPE] = MESSAGE_HANDSHAKE_INITIATION;
    store_le32(out + initiation::SENDER, local_index);

    Transcript t{initial().chaining_key, initial().hash};
    t.mix_hash(peer_public_);

    Key ephemeral = generate_private_key(rng);
    const Key ephemeral_public = public_key_of(ephemeral);
    std::memcpy(out + initiation::EPHEMERAL, ephemeral_public.data(), KEY_LEN);
    t.mix_key(ephemeral_public);
    t.mix_hash(ephemeral_public);

    Wiped shared, k;
    // Cannot be zero: the peer's key passed the static-static check in the constructor.
    if (!dh(shared.k, ephemeral, peer_public_)) {
        wipe(ephemeral);
        return;
    }
    k.k = t.mix_key2(shared.k);
    aead_encrypt(k.k, 0, static_public_, t.h, out + initiation::STATIC);
    t.mix_hash({out + initiation::STATIC, KEY_LEN + AEAD_TAG_LEN});

    k.k = t.mix_key2(static_static_);
    const Tai64n stamp = tai64n(now);
    aead_encrypt(k.k, 0, stamp, t.h, out + initiation::TIMESTAMP);
    t.mix_hash({out + initiation::TIMESTAMP, TAI64N_LEN + AEAD_TAG_LEN});

    clear();
    state_ = State::CreatedInitiation;
    chaining_key_ = t.ck;
    hash_ = t.h;
    ephemeral_private_ = ephemeral;
    wipe(ephemeral);
    local_index_ = local_index;
}

std::variant<SessionKeys, WireGuardError> Handshake::consume_response(Bytes m) {
    if (state_ != State::CreatedInitiation) return WireGuardError::WrongIndex;
    Transcript t{chaining_key_, hash_};
    const std::uint8_t* e = m.data() + response::EPHEMERAL;
    const Key remote_ephemeral = [&] {
        Key k;
        std::memcpy(k.data(), e, KEY_LEN);
        return k;
    }();
    t.mix_key(remote_ephemeral);
    t.mix_hash(remote_ephemeral);

    Wiped shared;
    if (!dh(shared.k, ephemeral_private_, remote_ephemeral)) return WireGuardError::HandshakeFailed;
    t.mix_key(shared.k);
    if (!dh(shared.k, static_private_, remote_ephemeral)) return WireGuardError::HandshakeFailed;
    t.mix_key(shared.k);

    Key out[3];
    kdf(t.ck, preshared_, out);
    t.ck = out[0];
    t.mix_hash(out[1]);
    Wiped k;
    k.k = out[2];
    for (Key& o : out) wipe(o);
    const Bytes sealed(m.data() + response::EMPTY, AEAD_TAG_LEN);
    if (!aead_decrypt(k.k, 0, sealed, t.h, nullptr)) return WireGuardError::HandshakeFailed;
    t.mix_hash(sealed);

    SessionKeys keys;
    keys.initiator = true;
    keys.local_index = local_index_;
    keys.remote_index = load_le32(m.data() + response::SENDER);
    derive_transport(t.ck, keys);
    clear();
    return keys;
}

std::optional<WireGuardError> Handshake::consume_initiation(Bytes m, Instant now) {
    Transcript t{initial().chaining_key, initial().hash};
    t.mix_hash(static_public_);

    Key remote_ephemeral;
    std::memcpy(remote_ephemeral.data(), m.data() + initiation::EPHEMERAL, KEY_LEN);
    t.mix_key(remote_ephemeral);
    t.mix_hash(remote_ephemeral);

    Wiped shared, k;
    if (!dh(shared.k, static_private_, remote_ephemeral)) return WireGuardError::HandshakeFailed;
    k.k = t.mix_key2(shared.k);
    Key remote_static;
    const Bytes sealed_static(m.data() + initiation::STATIC, KEY_LEN + AEAD_TAG_LEN);
    if (!aead_decrypt(k.k, 0, sealed_static, t.h, remote_static.data())) return WireGuardError::HandshakeFailed;
    if (!equal_ct(remote_static, peer_public_)) return WireGuardError::WrongPeer;
    t.mix_hash(sealed_static);

    k.k = t.mix_key2(static_static_);
    Tai64n stamp;
    const Bytes sealed_stamp(m.data() + initiation::TIMESTAMP, TAI64N_LEN + AEAD_TAG_LEN);
    if (!aead_decrypt(k.k, 0, sealed_stamp, t.h, stamp.data())) return WireGuardError::HandshakeFailed;
    t.mix_hash(sealed_stamp);

    // Big-endian labels compare as byte strings.
    if (latest_timestamp_ && std::memcmp(stamp.data(), latest_timestamp_->data(), TAI64N_LEN) <= 0)
        return WireGuardError::ReplayedTimestamp;
    if (last_initiation_consumed_ && now - *last_initiation_consumed_ < INITIATION_INTERVAL_MIN)
        return WireGuardError::InitiationFlood;

    clear();
    state_ = State::ConsumedInitiation;
    chaining_key_ = t.ck;
    hash_ = t.h;
    remote_ephemeral_ = remote_ephemeral;
    remote_index_ = load_le32(m.data() + initiation::SENDER);
    latest_timestamp_ = stamp;
    last_initiation_consumed_ = now;
    return std::nullopt;
}

std::variant<SessionKeys, WireGuardError> Handshake::create_response(std::uint32_t local_index,
                                                                    RandomSource& rng, std::uint8_t* out) {
    if (state_ != State::ConsumedInitiation) return WireGuardError::WrongIndex;
    std::memset(out, 0, response::SIZE);
    out[response::TYPE] = MESSAGE_HANDSHAKE_RESPONSE;
    store_le32(out + response::SENDER, local_index);
    store_le32(out + response::RECEIVER, remote_index_);

    Transcript t{chaining_key_, hash_};
    Wiped ephemeral;
    ephemeral.k = generate_private_key(rng);
    const Key ephemeral_public = public_key_of(ephemeral.k);
    std::memcpy(out + response::EPHEMERAL, ephemeral_public.data(), KEY_LEN);
    t.mix_key(ephemeral_public);
    t.mix_hash(ephemeral_public);

    Wiped shared;
    if (!dh(shared.k, ephemeral.k, remote_ephemeral_)) {
        clear();
        return WireGuardError::HandshakeFailed;
    }
    t.mix_key(shared.k);
    if (!dh(shared.k, ephemeral.k, peer_public_)) {
        clear();
        return WireGuardError::HandshakeFailed;
    }
    t.mix_key(shared.k);

    Key kdf_out[3];
    kdf(t.ck, preshared_, kdf_out);
    t.ck = kdf_out[0];
    t.mix_hash(kdf_out[1]);
    Wiped k;
    k.k = kdf_out[2];
    for (Key& o : kdf_out) wipe(o);
    aead_encrypt(k.k, 0, {}, t.h, out + response::EMPTY);
    t.mix_hash({out + response::EMPTY, AEAD_TAG_LEN});

    SessionKeys keys;
    keys.initiator = false;
    keys.local_index = local_index;
    keys.remote_index = remote_index_;
    derive_transport(t.ck, keys);
    clear();
    return keys;
}

}  // namespace vtr::wireguard
