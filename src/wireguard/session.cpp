/*
 * Seals and opens data messages under a keypair and moves keypairs between the three slots. A new
 * keypair enters through install(); find() picks the one a received index names, open_data()
 * decrypts with it, and confirm() then promotes it if it was waiting as next. A keypair pushed out
 * of its slot is destroyed, which wipes its keys.
 */
#include "wireguard/session.hpp"

#include <cstring>

namespace vtr::wireguard {

Keypair::Keypair(const SessionKeys& keys, Instant now)
    : send(keys.send),
      receive(keys.receive),
      local_index(keys.local_index),
      remote_index(keys.remote_index),
      initiator(keys.initiator),
      created(now) {}

Keypair::~Keypair() {
    wipe(send);
    wipe(receive);
}

std::size_t data_message_size(std::size_t packet_len) {
    // Rounds up to whole 16-byte blocks: an empty packet takes 16 + 0 + 16 = 32 bytes, a 1-byte
    // packet 48.
    const std::size_t padded =
        (packet_len + MESSAGE_PADDING_MULTIPLE - 1) / MESSAGE_PADDING_MULTIPLE * MESSAGE_PADDING_MULTIPLE;
    return data::HEADER_SIZE + padded + AEAD_TAG_LEN;
}

std::size_t seal_data(Keypair& keypair, Bytes packet, std::span<std::uint8_t> out) {
    const std::size_t total = data_message_size(packet.size());
    const std::size_t padded = total - data::HEADER_SIZE - AEAD_TAG_LEN;
    std::uint8_t* payload = out.data() + data::PAYLOAD;
    // Moved before the header and padding are written, so a packet that overlaps them in `out` is
    // not overwritten first.
    if (packet.data() != payload && !packet.empty()) std::memmove(payload, packet.data(), packet.size());
    std::memset(payload + packet.size(), 0, padded - packet.size());
    std::memset(out.data(), 0, data::HEADER_SIZE);
    out[data::TYPE] = MESSAGE_DATA;
    store_le32(out.data() + data::RECEIVER, keypair.remote_index);
    // The counter is the nonce, so it advances with each message: reusing one under the same key
    // would break the encryption.
    const std::uint64_t counter = keypair.send_counter++;
    store_le64(out.data() + data::COUNTER, counter);
    aead_encrypt(keypair.send, counter, Bytes(payload, padded), {}, payload);
    return total;
}

bool open_data(const Keypair& keypair, Bytes message, std::uint8_t* out) {
    // The message must hold at least the 16-byte header, since its length is not checked here.
    const std::uint64_t counter = load_le64(message.data() + data::COUNTER);
    return aead_decrypt(keypair.receive, counter, message.subspan(data::PAYLOAD), {}, out);
}

void Keypairs::install(std::unique_ptr<Keypair> keypair) {
    if (keypair->initiator) {
        // An unconfirmed next keypair from an earlier response of ours is still worth keeping
        // as previous: the peer may already send with it.
        if (next_) {
            previous_ = std::move(next_);
            current_.reset();
        } else {
            previous_ = std::move(current_);
        }
        current_ = std::move(keypair);
    } else {
        next_ = std::move(keypair);
        // current_ stays in place, so it remains available until confirm() promotes the new
        // keypair.
        previous_.reset();
    }
}

Keypair* Keypairs::find(std::uint32_t index) {
    for (Keypair* k : {current_.get(), previous_.get(), next_.get()})
        if (k && k->local_index == index) return k;
    return nullptr;
}

bool Keypairs::contains_index(std::uint32_t index) const {
    for (const Keypair* k : {current_.get(), previous_.get(), next_.get()})
        if (k && k->local_index == index) return true;
    return false;
}

bool Keypairs::confirm(Keypair* used) {
    // A keypair already promoted is no longer next_, so a handshake is reported as confirmed only
    // once.
    if (!used || used != next_.get()) return false;
    previous_ = std::move(current_);
    current_ = std::move(next_);
    return true;
}

void Keypairs::clear() {
    current_.reset();
    previous_.reset();
    next_.reset();
}

}  // namespace vtr::wireguard
