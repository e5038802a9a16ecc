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

struct Wiped {
    Key k{};
    ~Wiped() { wipe(k); }
};

// The running state of one handshake computation; wiped when it goes out of scope.
// Its steps carry the names of the pattern's tokens: IKpsk2 is -> e, es, s, ss and <- e, ee, se, psk.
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
    // Mixes the input into the chaining key and returns the key that encrypts the next field.
    Key mix_key2(Bytes input) {
        Key out[2];
        kdf(ck, input, out);
        ck = out[0];
        Key k = out[1];
        wipe(out[0]);
        wipe(out[1]);
        return k;
    }
    // e: in a psk handshake an ephemeral public key goes into the chaining key as well as the hash.
    void mix_ephemeral(const Key& ephemeral_public) {
        mix_key(ephemeral_public);
        mix_hash(ephemeral_public);
    }
    // ee, se: false, and nothing mixed, when the shared secret is zero.
    [[nodiscard]] bool mix_dh(const Key& private_key, const Key& public_key) {
        Wiped shared;
        if (!dh(shared.k, private_key, public_key)) return false;
        mix_key(shared.k);
        return true;
    }
    // es: as above, and `k` becomes the key that encrypts the next field.
    [[nodiscard]] bool mix_dh(const Key& private_key, const Key& public_key, Key& k) {
        Wiped shared;
        if (!dh(shared.k, private_key, public_key)) return false;
        k = mix_key2(shared.k);
        return true;
    }
    // psk: the pre-shared key (zero when none is configured) goes into the chaining key, a
    // value derived from it into the hash; returns the key that encrypts the next field.
    Key mix_psk(const Key& preshared) {
        Key out[3];
        kdf(ck, preshared, out);
        ck = out[0];
        mix_hash(out[1]);
        Key k = out[2];
        for (Key& o : out) wipe(o);
        return k;
    }
    // Seals `plain` under `k` with the hash as associated data into out (plain.size() + tag), then
    // hashes what was written.
    void encrypt_and_hash(const Key& k, Bytes plain, std::uint8_t* out) {
        aead_encrypt(k, 0, plain, h, out);
        mix_hash({out, plain.size() + AEAD_TAG_LEN});
    }
    [[nodiscard]] bool decrypt_and_hash(const Key& k, Bytes sealed, std::uint8_t* out) {
        if (!aead_decrypt(k, 0, sealed, h, out)) return false;
        mix_hash(sealed);
        return true;
    }
};

Key key_at(const std::uint8_t* p) {
    Key k;
    std::memcpy(k.data(), p, KEY_LEN);
    return k;
}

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

std::optional<WireGuardError> Handshake::create_initiation(std::uint32_t local_index, WallTime now, RandomSource& rng,
                                                           std::uint8_t* out) {
    std::array<std::uint8_t, initiation::SIZE> m{};
    m[initiation::TYPE] = MESSAGE_HANDSHAKE_INITIATION;
    store_le32(m.data() + initiation::SENDER, local_index);

    Transcript t{initial().chaining_key, initial().hash};
    t.mix_hash(peer_public_);

    // e
    Wiped ephemeral;
    ephemeral.k = generate_private_key(rng);
    const Key ephemeral_public = public_key_of(ephemeral.k);
    std::memcpy(m.data() + initiation::EPHEMERAL, ephemeral_public.data(), KEY_LEN);
    t.mix_ephemeral(ephemeral_public);

    // es; cannot be zero: the peer's key passed the static-static check in the constructor.
    Wiped k;
    if (!t.mix_dh(ephemeral.k, peer_public_, k.k)) return WireGuardError::HandshakeFailed;

    // s
    t.encrypt_and_hash(k.k, static_public_, m.data() + initiation::STATIC);

    // ss
    k.k = t.mix_key2(static_static_);

    // The payload: the timestamp by which the responder refuses replays.
    const Tai64n stamp = tai64n(now);
    t.encrypt_and_hash(k.k, stamp, m.data() + initiation::TIMESTAMP);

    clear();
    state_ = State::CreatedInitiation;
    chaining_key_ = t.ck;
    hash_ = t.h;
    ephemeral_private_ = ephemeral.k;
    local_index_ = local_index;
    std::memcpy(out, m.data(), m.size());
    return std::nullopt;
}

std::variant<SessionKeys, WireGuardError> Handshake::consume_response(Bytes m) {
    if (state_ != State::CreatedInitiation) return WireGuardError::WrongIndex;
    Transcript t{chaining_key_, hash_};

    // e
    const Key remote_ephemeral = key_at(m.data() + response::EPHEMERAL);
    t.mix_ephemeral(remote_ephemeral);

    // ee
    if (!t.mix_dh(ephemeral_private_, remote_ephemeral)) return WireGuardError::HandshakeFailed;

    // se
    if (!t.mix_dh(static_private_, remote_ephemeral)) return WireGuardError::HandshakeFailed;

    // psk
    Wiped k;
    k.k = t.mix_psk(preshared_);

    // The payload is empty: its tag alone proves that the responder derived the same keys.
    const Bytes sealed(m.data() + response::EMPTY, AEAD_TAG_LEN);
    if (!t.decrypt_and_hash(k.k, sealed, nullptr)) return WireGuardError::HandshakeFailed;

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

    // e
    const Key remote_ephemeral = key_at(m.data() + initiation::EPHEMERAL);
    t.mix_ephemeral(remote_ephemeral);

    // es
    Wiped k;
    if (!t.mix_dh(static_private_, remote_ephemeral, k.k)) return WireGuardError::HandshakeFailed;

    // s
    Key remote_static;
    const Bytes sealed_static(m.data() + initiation::STATIC, KEY_LEN + AEAD_TAG_LEN);
    if (!t.decrypt_and_hash(k.k, sealed_static, remote_static.data())) return WireGuardError::HandshakeFailed;
    if (!equal_ct(remote_static, peer_public_)) return WireGuardError::WrongPeer;

    // ss: the initiator's static key is our peer's, so the precomputed secret is the one.
    k.k = t.mix_key2(static_static_);

    // The payload: the timestamp.
    Tai64n stamp;
    const Bytes sealed_stamp(m.data() + initiation::TIMESTAMP, TAI64N_LEN + AEAD_TAG_LEN);
    if (!t.decrypt_and_hash(k.k, sealed_stamp, stamp.data())) return WireGuardError::HandshakeFailed;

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

std::variant<SessionKeys, WireGuardError> Handshake::create_response(std::uint32_t local_index, RandomSource& rng,
                                                                     std::uint8_t* out) {
    if (state_ != State::ConsumedInitiation) return WireGuardError::WrongIndex;
    std::array<std::uint8_t, response::SIZE> m{};
    m[response::TYPE] = MESSAGE_HANDSHAKE_RESPONSE;
    store_le32(m.data() + response::SENDER, local_index);
    store_le32(m.data() + response::RECEIVER, remote_index_);

    Transcript t{chaining_key_, hash_};

    // e
    Wiped ephemeral;
    ephemeral.k = generate_private_key(rng);
    const Key ephemeral_public = public_key_of(ephemeral.k);
    std::memcpy(m.data() + response::EPHEMERAL, ephemeral_public.data(), KEY_LEN);
    t.mix_ephemeral(ephemeral_public);

    // A failed response leaves nothing to answer: the initiation it would answer is forgotten.
    const auto failed = [this] {
        clear();
        return WireGuardError::HandshakeFailed;
    };

    // ee
    if (!t.mix_dh(ephemeral.k, remote_ephemeral_)) return failed();

    // se
    if (!t.mix_dh(ephemeral.k, peer_public_)) return failed();

    // psk
    Wiped k;
    k.k = t.mix_psk(preshared_);

    // The payload is empty.
    t.encrypt_and_hash(k.k, {}, m.data() + response::EMPTY);

    SessionKeys keys;
    keys.initiator = false;
    keys.local_index = local_index;
    keys.remote_index = remote_index_;
    derive_transport(t.ck, keys);
    clear();
    std::memcpy(out, m.data(), m.size());
    return keys;
}

}  // namespace vtr::wireguard
