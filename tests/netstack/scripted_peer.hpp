// A scripted TCP peer of the in-process stack: the stack connects through an
// interface of its own to the peer, whose segments are crafted here with
// numbers relative to what the connection has reached, and whose view of the
// stream checks the stack. Everything runs on one io_context that the caller
// owns and that nothing else runs.
//
// Checks beyond the sanitizers (a failed one traps): every byte the
// connection hands over was sent by the peer at that stream position, and
// the stack never acknowledges more than the peer sent without a gap.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "netstack/net_stack.hpp"

namespace vtr::netstack::test {

namespace asio = boost::asio;

constexpr std::uint16_t kPeerPort = 7000;
constexpr std::uint32_t kPeerIss = 0x7ffff000;  // near a sign change of the sequence space
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
// Stream positions tracked for the content oracle; later bytes are not checked.
constexpr std::uint32_t kTracked = 1u << 20;

const std::uint8_t kOurV4[4] = {10, 9, 0, 2};
const std::uint8_t kPeerV4[4] = {10, 9, 0, 1};
const std::uint8_t kOurV6[16] = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::uint8_t kPeerV6[16] = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline std::uint8_t pattern(std::uint32_t position) {
    return static_cast<std::uint8_t>(position * 7 + (position >> 8));
}

struct ScriptedPeer {
    ScriptedPeer(asio::io_context& io, std::shared_ptr<NetStack> stack) : io(io), stack(std::move(stack)) {}
    // Removing the interface resets what is left of the connection and
    // forgets it, so that the stack is left without it.
    ~ScriptedPeer() {
        if (interface != 0) on_strand([&] { stack->remove_interface(interface); });
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    asio::io_context& io;
    std::shared_ptr<NetStack> stack;
    bool v6 = false;
    InterfaceId interface = 0;
    std::optional<ConnectionId> connection;
    std::optional<ConnectOutcome> outcome;
    bool auto_consume = true;
    std::size_t unconsumed = 0;
    std::vector<std::vector<std::uint8_t>> out;  // packets the stack sent, not yet looked at

    // What the connection reached, as its own segments show.
    std::uint16_t our_port = 0;
    std::uint32_t our_iss = 0;
    std::uint32_t our_next = 0;                // the highest sequence number it sent, plus one
    std::uint32_t their_acked = kPeerIss + 1;  // what it acknowledged of the peer's
    std::uint32_t peer_acked = 0;              // the last acknowledgement the peer sent
    std::size_t largest_segment = 0;           // payload bytes

    // The peer's stream: which byte values were sent at each position, how
    // far it is covered without a gap (FINs count), and what was handed over.
    std::unordered_map<std::uint32_t, std::bitset<256>> sent;
    std::unordered_map<std::uint32_t, bool> fin_at;
    std::uint32_t covered = 0;
    std::uint32_t delivered = 0;
    bool checks = true;

    template <typename F>
    void with_connection(F&& f) {
        if (!connection) return;
        ConnectionId id = *connection;
        on_strand([&] { f(id); });
        look_at_output();
    }

    template <typename F>
    void on_strand(F&& f) {
        asio::post(stack->strand(), std::forward<F>(f));
        io.restart();
        io.poll();
    }

    // Recorded whatever the flags, as a superset of what lwIP may accept.
    void record_sent(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload) {
        bool fin = (flags & kFin) != 0;
        std::uint32_t start = seq - (kPeerIss + 1) + ((flags & kSyn) ? 1 : 0);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            std::uint32_t pos = start + static_cast<std::uint32_t>(i);
            if (pos < kTracked) sent[pos].set(payload[i]);
        }
        std::uint32_t fin_pos = start + static_cast<std::uint32_t>(payload.size());
        if (fin && fin_pos < kTracked) fin_at[fin_pos] = true;
        while (covered < kTracked && (sent.count(covered) != 0 || fin_at.count(covered) != 0)) ++covered;
    }

    // A raw packet that lwIP may take as a segment of the connection: plain
    // TCP is recorded like a crafted one; fragments and IPv6 extension
    // headers, which may become one after reassembly, end the checks.
    void record_raw(std::span<const std::uint8_t> p) {
        std::size_t ip_header = 0, end = 0;
        if (p.size() >= 20 && (p[0] >> 4) == 4) {
            bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;
            if (fragment) checks = false;
            if (p[9] != 6 || fragment) return;
            ip_header = (p[0] & 0x0f) * 4u;
            end = static_cast<std::size_t>(p[2] << 8 | p[3]);
        } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
            if (p[6] != 6 && p[6] != 58 && p[6] != 59) checks = false;
            if (p[6] != 6) return;
            ip_header = 40;
            end = 40 + static_cast<std::size_t>(p[4] << 8 | p[5]);
        } else {
            return;
        }
        end = std::min(end, p.size());
        if (ip_header < 20 || end < ip_header + 20) return;
        std::size_t data = ip_header + (p[ip_header + 12] >> 4) * 4u;
        if (data > end) return;
        record_sent(get32(&p[ip_header + 4]), p[ip_header + 13], p.subspan(data, end - data));
    }

    void received(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            if (checks && delivered < kTracked) {
                auto at = sent.find(delivered);
                if (at == sent.end() || !at->second.test(b)) __builtin_trap();
            }
            ++delivered;
        }
        if (auto_consume) {
            stack->consume(*connection, bytes.size());
        } else {
            unconsumed += bytes.size();
        }
    }

    // Reads the stack's own segments of the connection.
    void look_at_output() {
        for (const auto& p : out) {
            std::size_t ip_header = 0;
            if (!v6 && p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == 6) {
                ip_header = (p[0] & 0x0f) * 4u;
            } else if (v6 && p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == 6) {
                ip_header = 40;
            } else {
                continue;
            }
            if (p.size() < ip_header + 20) continue;
            const std::uint8_t* tcp = p.data() + ip_header;
            std::uint8_t flags = tcp[13];
            std::uint32_t seq = get32(tcp + 4);
            if (flags & kSyn) {
                our_port = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
                our_iss = seq;
            }
            if (flags & kRst) continue;
            std::size_t length = p.size() - ip_header - (tcp[12] >> 4) * 4u;
            largest_segment = std::max(largest_segment, length);
            std::uint32_t end = seq + static_cast<std::uint32_t>(length) + ((flags & (kSyn | kFin)) ? 1 : 0);
            if (static_cast<std::int32_t>(end - our_next) > 0 || our_next == 0) our_next = end;
            if ((flags & kAck) && !(flags & kSyn)) {
                their_acked = get32(tcp + 8);
                // Acknowledged beyond what the peer sent without a gap. lwIP
                // moves a FIN that data of a later segment overtook to that
                // data's end, so one more is allowed after a FIN.
                std::uint32_t acked = their_acked - (kPeerIss + 1);
                bool fin_before =
                    std::any_of(fin_at.begin(), fin_at.end(), [&](auto& f) { return f.first <= covered; });
                if (checks && acked < kTracked && covered < kTracked && acked > covered + (fin_before ? 1 : 0))
                    __builtin_trap();
            }
        }
        out.clear();
    }

    std::vector<std::uint8_t> packet(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window,
                                     std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload) {
        std::size_t opt_len = std::min<std::size_t>(options.size(), 40) & ~std::size_t{3};
        std::size_t tcp_len = 20 + opt_len + payload.size();
        std::size_t ip_len = v6 ? 40 : 20;
        std::vector<std::uint8_t> p(ip_len + tcp_len);
        if (v6) {
            p[0] = 0x60;
            put16(&p[4], static_cast<std::uint32_t>(tcp_len));
            p[6] = 6;
            p[7] = 64;
            std::copy(kPeerV6, kPeerV6 + 16, &p[8]);
            std::copy(kOurV6, kOurV6 + 16, &p[24]);
        } else {
            p[0] = 0x45;
            put16(&p[2], static_cast<std::uint32_t>(p.size()));
            p[6] = 0x40;
            p[8] = 64;
            p[9] = 6;
            std::copy(kPeerV4, kPeerV4 + 4, &p[12]);
            std::copy(kOurV4, kOurV4 + 4, &p[16]);
        }
        std::uint8_t* tcp = &p[ip_len];
        put16(tcp, kPeerPort);
        put16(tcp + 2, our_port);
        put32(tcp + 4, seq);
        put32(tcp + 8, ack);
        tcp[12] = static_cast<std::uint8_t>((20 + opt_len) / 4 << 4);
        tcp[13] = flags;
        put16(tcp + 14, window);
        std::copy_n(options.begin(), opt_len, tcp + 20);
        std::copy(payload.begin(), payload.end(), tcp + 20 + opt_len);
        record_sent(seq, flags, payload);
        if (flags & kAck) peer_acked = ack;
        return p;
    }

    void input(const std::vector<std::uint8_t>& p) {
        on_strand([&] { stack->input(interface, p); });
        look_at_output();
    }

    // A raw packet with the connection's addresses (and ports) written over.
    void raw(std::span<const std::uint8_t> bytes, bool ports) {
        std::vector<std::uint8_t> p(bytes.begin(), bytes.end());
        std::size_t ip_header = 0;
        if (p.size() >= 20 && (p[0] >> 4) == 4) {
            std::copy(kPeerV4, kPeerV4 + 4, &p[12]);
            std::copy(kOurV4, kOurV4 + 4, &p[16]);
            ip_header = (p[0] & 0x0f) * 4u;
        } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
            std::copy(kPeerV6, kPeerV6 + 16, &p[8]);
            std::copy(kOurV6, kOurV6 + 16, &p[24]);
            ip_header = 40;
        }
        if (ports && ip_header != 0 && p.size() >= ip_header + 4) {
            put16(&p[ip_header], kPeerPort);
            put16(&p[ip_header + 2], our_port);
        }
        record_raw(p);
        input(p);
    }

    // Adds the interface (both families), connects from it to the peer and
    // answers the SYN with a SYN-ACK of `window` and `options`; true when the
    // connection is established.
    bool open(bool ipv6, std::uint16_t window, std::span<const std::uint8_t> options) {
        v6 = ipv6;
        on_strand([&] {
            InterfaceConfig config{{{asio::ip::address_v4({kOurV4[0], kOurV4[1], kOurV4[2], kOurV4[3]}), 24},
                                    {asio::ip::make_address("fd00:9::2"), 64}},
                                   1420};
            interface =
                stack
                    ->add_interface(config,
                                    [this](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); })
                    .value();
            asio::ip::tcp::endpoint target(
                v6 ? asio::ip::make_address("fd00:9::1")
                   : asio::ip::address(asio::ip::address_v4({kPeerV4[0], kPeerV4[1], kPeerV4[2], kPeerV4[3]})),
                kPeerPort);
            ConnectionEvents events{
                [this](ConnectOutcome o) { outcome = o; },
                [this](std::span<const std::uint8_t> bytes) { received(bytes); },
                {},
                {},
                [this](ConnectionEnd) { connection.reset(); },
            };
            auto id = stack->connect(interface, target, 0, std::move(events));
            if (id.ok()) connection = *id;
        });
        look_at_output();
        if (!connection || our_port == 0) __builtin_trap();  // the SYN must have left
        input(packet(kSyn | kAck, kPeerIss, our_iss + 1, window, options, {}));
        peer_acked = our_iss + 1;
        on_strand([] {});
        return outcome == ConnectOutcome::connected;
    }

    // A segment of the peer with a payload of `n` patterned bytes.
    void patterned(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::size_t n) {
        std::vector<std::uint8_t> payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = pattern(seq - (kPeerIss + 1) + static_cast<std::uint32_t>(i));
        input(packet(flags, seq, ack, 0xffff, {}, payload));
    }

    // The connection's calls; each does nothing once the connection is gone.
    void send(std::size_t n) {
        std::vector<std::uint8_t> bytes(n, 0x5a);
        with_connection([&](ConnectionId id) { (void)stack->send(id, bytes); });
    }
    void consume_all() {
        with_connection([&](ConnectionId id) { stack->consume(id, unconsumed); });
        unconsumed = 0;
    }
    void shutdown_write() {
        with_connection([&](ConnectionId id) { stack->shutdown_write(id); });
    }
    void flush_acks() {
        with_connection([&](ConnectionId) { stack->flush_acks(); });
    }
    void close() {
        with_connection([&](ConnectionId id) { stack->close(id); });
        connection.reset();
    }
    void abort() {
        with_connection([&](ConnectionId id) { stack->abort(id); });
        connection.reset();
    }

    // Where a segment's numbers may count from: the peer's next byte (what it
    // sent without a gap) or what the stack acknowledged of it; what the
    // stack sent or the peer's last acknowledgement.
    std::uint32_t peer_next() const { return kPeerIss + 1 + covered; }
};

}  // namespace vtr::netstack::test
