// Transport sessions (keypairs) of one peer: current, previous and next.
//
// An initiator's new keypair becomes current at once (the response proves the peer
// has it). A responder's new keypair waits as next until the first data message
// arrives with it, which confirms that the initiator derived the same keys; only
// then does it become current. The keypair it replaced stays as previous, so
// packets still in flight under it are accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "wireguard/noise.hpp"
#include "wireguard/replay.hpp"

namespace vtr::wireguard {

struct Keypair {
    Key send{};
    Key receive{};
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    bool initiator = false;
    Instant created{};
    std::uint64_t send_counter = 0;  // the next counter to send
    ReplayWindow replay;

    Keypair(const SessionKeys& keys, Instant now);
    ~Keypair();
    Keypair(const Keypair&) = delete;
    Keypair& operator=(const Keypair&) = delete;
};

// Bytes a data message of a `packet_len`-byte packet takes on the wire.
std::size_t data_message_size(std::size_t packet_len);

// Writes a data message for `packet` under the keypair's next counter into `out`,
// which must hold data_message_size(packet.size()) bytes; advances the counter.
// `packet` may start at out.data() + data::PAYLOAD (encryption happens in place).
std::size_t seal_data(Keypair& keypair, Bytes packet, std::span<std::uint8_t> out);
// Decrypts a data message's payload into `out` (at least message.size() - data::MIN_SIZE
// bytes). The counter must have passed the replay check; it is not marked here.
[[nodiscard]] bool open_data(const Keypair& keypair, Bytes message, std::uint8_t* out);

class Keypairs {
public:
    void install(std::unique_ptr<Keypair> keypair);
    // The keypair whose local index is `index`, or null.
    Keypair* find(std::uint32_t index);
    // Call after a data message authenticated under `used`: a next keypair becomes current.
    // True when that happened, i.e. the handshake is now confirmed.
    bool confirm(Keypair* used);
    void clear();

    Keypair* current() { return current_.get(); }
    const Keypair* current() const { return current_.get(); }
    Keypair* previous() { return previous_.get(); }
    Keypair* next() { return next_.get(); }
    bool contains_index(std::uint32_t index) const;

private:
    std::unique_ptr<Keypair> current_;
    std::unique_ptr<Keypair> previous_;
    std::unique_ptr<Keypair> next_;
};

}  // namespace vtr::wireguard
