// libFuzzer entry: IP packets from the tunnel into a live TCP connection of
// the stack. Each input opens a connection from the stack to a scripted peer
// (IPv4 or IPv6), completes the handshake with a crafted answer, then feeds
// segments whose sequence and acknowledgement numbers are relative to the
// numbers the connection has reached, so that the fuzzer gets past lwIP's
// window checks into data, out-of-order queue, fast recovery and closing.
// Raw packets (addresses forced to the connection's, ports optionally too)
// reach IP options, fragments, extension headers and ICMP.
//
// The peer's own checks (scripted_peer.hpp) are the oracle.
//
// The input: one byte of set-up (bit 0: IPv6; bit 1: the stack sends data at
// once; bit 2: received bytes are not given back), the peer's window (2) and
// SYN options (1 length byte, then the options), then records:
//   op & 3 == 0: segment: flags, seq offset (2, signed), ack offset (2,
//                signed), window (2), options (1 length, bytes), payload (1
//                length, bytes); the numbers count from the live ones, see
//                seq_base and ack_base
//   op & 3 == 1: raw packet: length (2), bytes; op bit 2 sets the ports too
//   op & 3 == 2: a call of the stack (op >> 2 picks it; send takes one byte)
//   op & 3 == 3: segment with a patterned payload of up to 4095 bytes: flags,
//                seq offset (2), length (2); acknowledgement as above
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "netstack/scripted_peer.hpp"

namespace {

using namespace vtr::netstack::test;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
    bool empty() const { return d_.empty(); }
    std::uint8_t u8() {
        if (d_.empty()) return 0;
        std::uint8_t v = d_[0];
        d_ = d_.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, d_.size());
        auto out = d_.first(n);
        d_ = d_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> d_;
};

void call(ScriptedPeer& peer, std::uint8_t which, Reader& r) {
    switch (which % 6) {
        case 0: return peer.consume_all();
        case 1: return peer.send(1 + r.u8() * 64u);
        case 2: return peer.shutdown_write();
        case 3: return peer.flush_acks();
        case 4: return peer.close();
        case 5: return peer.abort();
    }
}

// op bit 3: the sequence number counts from what the stack acknowledged,
// not from the peer's next byte; op bit 2: the acknowledgement from the
// peer's last one, not from what the stack sent.
std::uint32_t seq_base(const ScriptedPeer& peer, std::uint8_t op) {
    return (op & 8) ? peer.their_acked : peer.peer_next();
}
std::uint32_t ack_base(const ScriptedPeer& peer, std::uint8_t op) { return (op & 4) ? peer.peer_acked : peer.our_next; }

void play(ScriptedPeer& peer, Reader& r) {
    const std::uint8_t setup = r.u8();
    peer.auto_consume = (setup & 4) == 0;
    const std::uint16_t window = r.u16();
    const auto options = r.bytes(r.u8());
    if (!peer.open((setup & 1) != 0, window, options)) return;
    if (setup & 2) peer.send(6000);
    while (!r.empty()) {
        const std::uint8_t op = r.u8();
        switch (op & 3) {
            case 0: {
                const std::uint8_t flags = r.u8();
                const auto seq = static_cast<std::uint32_t>(static_cast<std::int16_t>(r.u16()));
                const auto ack = static_cast<std::uint32_t>(static_cast<std::int16_t>(r.u16()));
                const std::uint16_t win = r.u16();
                const auto opts = r.bytes(r.u8());
                const auto payload = r.bytes(r.u8());
                peer.input(peer.packet(flags, seq_base(peer, op) + seq, ack_base(peer, op) + ack, win, opts, payload));
                break;
            }
            case 1: peer.raw(r.bytes(r.u16()), (op & 4) != 0); break;
            case 2: call(peer, op >> 2, r); break;
            case 3: {
                const std::uint8_t flags = r.u8();
                const auto seq = static_cast<std::uint32_t>(static_cast<std::int16_t>(r.u16()));
                peer.patterned(flags, seq_base(peer, op) + seq, ack_base(peer, op), r.u16() & 0x0fff);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static boost::asio::io_context io;
    static std::shared_ptr<vtr::netstack::NetStack> stack = vtr::netstack::NetStack::shared(io.get_executor());
    ScriptedPeer peer(io, stack);
    Reader r({data, size});
    play(peer, r);
    return 0;
}
