#include "netstack/net_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "netstack/lwip_peer.h"
#include "netstack/test_bed.hpp"

namespace vtr::netstack::test {
namespace {

constexpr std::uint16_t kPort = 7000;

asio::ip::tcp::endpoint plant_endpoint(std::uint16_t port = kPort) {
    return {asio::ip::make_address("10.0.0.1"), port};
}

class NetStackTest : public ::testing::Test {
protected:
    void SetUp() override { pair = std::make_unique<WiredPair>(loop, v4_config("10.0.0.2"), v4_config("10.0.0.1")); }
    void TearDown() override {
        loop.on_strand([] { vtr_peer_stop(); });
        pair.reset();
    }

    void listen(vtr_peer_mode mode, std::uint64_t source_bytes = 0) {
        loop.on_strand([&] { ASSERT_EQ(vtr_peer_listen(kPort, mode, source_bytes), 0); });
    }

    void connect(Client& c, asio::ip::tcp::endpoint target = plant_endpoint(), std::uint16_t local_port = 0) {
        loop.on_strand([&] {
            auto id = loop.stack->connect(pair->client, target, local_port, c.events(*loop.stack));
            ASSERT_TRUE(id.ok()) << id.error().text();
            c.id = *id;
        });
        ASSERT_TRUE(loop.run_until([&] { return c.outcome.has_value(); }));
    }

    // Sends `total` bytes of the pattern as the send buffer allows.
    std::function<void()> sender(Client& c, std::uint64_t total, std::uint64_t& sent) {
        return [this, &c, total, &sent] {
            std::vector<std::uint8_t> chunk(64 * 1024);
            while (sent < total) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
                for (std::size_t i = 0; i < n; ++i) {
                    chunk[i] = vtr_peer_pattern(sent + i);
                }
                std::size_t taken = loop.stack->send(c.id, std::span(chunk.data(), n));
                sent += taken;
                if (taken < n) {
                    return;
                }
            }
        };
    }

    // Sends `total` bytes of the pattern, more each time the connection
    // reports room, until `done` holds.
    [[nodiscard]] bool send_until(Client& c, std::uint64_t total, std::uint64_t& sent,
                                  const std::function<bool()>& done) {
        auto send_more = sender(c, total, sent);
        int writable_seen = 0;
        loop.on_strand(send_more);
        return loop.run_until([&] {
            if (c.writable != writable_seen) {
                writable_seen = c.writable;
                loop.on_strand(send_more);
            }
            return done();
        });
    }

    static bool is_pattern(const std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != vtr_peer_pattern(i)) {
                ADD_FAILURE() << "byte " << i << " differs";
                return false;
            }
        }
        return true;
    }

    Loop loop;
    std::unique_ptr<WiredPair> pair;
};

TEST_F(NetStackTest, EchoesMegabytesBothWaysAndHalfCloses) {
    listen(VTR_PEER_ECHO);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);

    constexpr std::uint64_t kTotal = 4 * 1024 * 1024;
    std::uint64_t sent = 0;
    ASSERT_TRUE(send_until(c, kTotal, sent, [&] { return sent == kTotal; }));
    // Our FIN goes out while the echo is still coming back: receiving goes on.
    loop.on_strand([&] { loop.stack->shutdown_write(c.id); });
    ASSERT_TRUE(loop.run_until([&] { return c.peer_finished; }));
    EXPECT_EQ(c.received.size(), kTotal);
    EXPECT_TRUE(is_pattern(c.received));
    EXPECT_FALSE(c.end.has_value());
    loop.on_strand([&] { loop.stack->close(c.id); });
}

// The sequence number and payload length of an IPv4 TCP segment.
std::pair<std::uint32_t, std::size_t> tcp_segment(std::span<const std::uint8_t> p) {
    std::size_t ip_header = (p[0] & 0x0f) * 4u;
    std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
    auto tcp = p.subspan(ip_header);
    std::uint32_t seq = static_cast<std::uint32_t>(tcp[4]) << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7];
    std::size_t tcp_header = (tcp[12] >> 4) * 4u;
    return {seq, total - ip_header - tcp_header};
}

// A run of segments lost from one full window, as a peer's full socket buffer
// drops them: each is resent as soon as the one before it is acknowledged, not
// after a retransmission time-out. A time-out would resend everything in
// flight again, segments that had arrived among them, so every segment but the
// lost ones goes out once.
TEST_F(NetStackTest, LossesInOneWindowCostOneRetransmissionEach) {
    listen(VTR_PEER_ECHO);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);

    constexpr int kLost = 8;
    std::map<std::uint32_t, int> sent_times;  // data segments by sequence number
    int data_segments = 0;
    pair->client_drops = [&](std::span<const std::uint8_t> p) {
        auto [seq, length] = tcp_segment(p);
        if (length == 0) return false;
        if (++sent_times[seq] > 1) return false;
        ++data_segments;
        return data_segments >= 300 && data_segments < 300 + kLost;
    };

    constexpr std::uint64_t kTotal = 2 * 1024 * 1024;
    std::uint64_t sent = 0;
    ASSERT_TRUE(send_until(c, kTotal, sent, [&] { return c.received.size() == kTotal; }));
    EXPECT_TRUE(is_pattern(c.received));
    std::vector<std::uint32_t> resent;
    for (auto [seq, times] : sent_times)
        if (times > 1) resent.push_back(seq);
    EXPECT_EQ(resent.size(), std::size_t{kLost}) << "segments sent more than once";
    for (auto [seq, times] : sent_times) EXPECT_LE(times, 2) << "segment " << seq;
    loop.on_strand([&] { loop.stack->close(c.id); });
}

// The parts of an IPv4 TCP segment the loss tests look at.
struct Segment {
    std::uint16_t source_port = 0;
    std::uint32_t seq = 0;
    std::size_t length = 0;  // payload bytes
    bool syn = false;
};

Segment parse_segment(std::span<const std::uint8_t> p) {
    auto [seq, length] = tcp_segment(p);
    auto tcp = p.subspan((p[0] & 0x0f) * 4u);
    return {static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]), seq, length, (tcp[13] & 0x12) == 0x02};
}

// Sends of each data segment of a stream, numbered in the order they first
// went out, so that a test can lose or delay the n-th one.
struct SegmentLog {
    std::map<std::uint32_t, int> index;  // by sequence number
    std::vector<int> sends;              // by index

    // The segment's index and how often it has gone out, this time included.
    std::pair<int, int> count(std::uint32_t seq) {
        auto [it, fresh] = index.try_emplace(seq, static_cast<int>(sends.size()));
        if (fresh) sends.push_back(0);
        return {it->second, ++sends[static_cast<std::size_t>(it->second)]};
    }
};

// A SYN or the first data segment lost before any round-trip time is known
// is resent after a second, and again after twice that. Once a SYN had to be
// resent, the first data waits three seconds before it is resent.
TEST_F(NetStackTest, TheFirstRetransmissionTimeOutIsOneSecondAndBacksOff) {
    listen(VTR_PEER_SINK);
    struct Case {
        const char* what;
        std::uint16_t port;
        int syns_lost;
        bool data_lost;
        std::vector<double> syn_gaps;  // seconds from one SYN to the next
        double data_gap;               // seconds to the data's resend; 0: not lost
    };
    const Case cases[] = {
        {"a SYN lost twice", 46001, 2, false, {1.0, 2.0}, 0},
        {"the first data segment lost", 46002, 0, true, {}, 1.0},
        {"a SYN and then the first data segment lost", 46003, 1, true, {1.0}, 3.0},
    };
    using Clock = std::chrono::steady_clock;
    struct Seen {
        std::vector<Clock::time_point> syns, data;
    };
    std::map<std::uint16_t, Seen> seen;
    pair->client_tap = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        if (s.syn) seen[s.source_port].syns.push_back(Clock::now());
        if (s.length > 0) seen[s.source_port].data.push_back(Clock::now());
    };
    pair->client_drops = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        for (const auto& c : cases) {
            if (c.port != s.source_port) continue;
            const Seen& so_far = seen[s.source_port];  // the tap has counted this one
            if (s.syn) return static_cast<int>(so_far.syns.size()) <= c.syns_lost;
            if (s.length > 0) return c.data_lost && so_far.data.size() == 1;
        }
        return false;
    };

    // All at once: the waits overlap.
    std::vector<Client> clients(std::size(cases));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        loop.on_strand([&] {
            auto id =
                loop.stack->connect(pair->client, plant_endpoint(), cases[i].port, clients[i].events(*loop.stack));
            ASSERT_TRUE(id.ok()) << id.error().text();
            clients[i].id = *id;
        });
    }
    const std::vector<std::uint8_t> hello(100, 'x');
    std::vector<bool> sent(clients.size(), false);
    std::uint64_t received = 0;
    ASSERT_TRUE(loop.run_until(
        [&] {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (clients[i].outcome == ConnectOutcome::connected && !sent[i]) {
                    loop.on_strand([&] { EXPECT_EQ(loop.stack->send(clients[i].id, hello), hello.size()); });
                    sent[i] = true;
                }
            }
            loop.on_strand([&] { received = vtr_peer_received(); });
            return received == hello.size() * clients.size();
        },
        std::chrono::seconds(15)));

    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Seen& s = seen[c.port];
        ASSERT_EQ(s.syns.size(), c.syn_gaps.size() + 1);
        for (std::size_t i = 0; i < c.syn_gaps.size(); ++i) {
            // lwIP counts time-outs in 100 ms ticks; a loaded machine runs its timer late.
            EXPECT_GT(seconds(s.syns[i], s.syns[i + 1]), c.syn_gaps[i] - 0.15) << "SYN " << i + 1;
            EXPECT_LT(seconds(s.syns[i], s.syns[i + 1]), c.syn_gaps[i] + 0.6) << "SYN " << i + 1;
        }
        ASSERT_EQ(s.data.size(), c.data_gap > 0 ? 2u : 1u);
        if (c.data_gap > 0) {
            EXPECT_GT(seconds(s.data[0], s.data[1]), c.data_gap - 0.15);
            EXPECT_LT(seconds(s.data[0], s.data[1]), c.data_gap + 0.6);
        }
    }
    loop.on_strand([&] {
        for (auto& c : clients) loop.stack->abort(c.id);
    });
}

// After a time-out the stack resends from the first unacknowledged segment,
// also segments that had arrived: their duplicate acknowledgements must not
// start a fast retransmit (which would resend a segment it has just resent
// and halve the window a second time for the same loss).
TEST_F(NetStackTest, DuplicateAcksAfterATimeOutStartNoFastRetransmit) {
    listen(VTR_PEER_SINK);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);

    // Segment 300 and its fast retransmission are lost, so a time-out ends
    // the recovery. Every tenth segment after it is lost once: the resends
    // after the time-out fill one gap per round trip, while the segments
    // resent with it, which had arrived, bring duplicate acknowledgements,
    // three or more of them from the fourth gap on.
    constexpr int kFirst = 300;
    constexpr int kGaps = 6;
    SegmentLog log;
    pair->client_drops = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        if (s.length == 0) return false;
        auto [index, sends] = log.count(s.seq);
        if (index == kFirst) return sends <= 2;
        return index > kFirst && index <= kFirst + 10 * kGaps && (index - kFirst) % 10 == 0 && sends == 1;
    };

    constexpr std::uint64_t kTotal = 2 * 1024 * 1024;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    ASSERT_TRUE(send_until(c, kTotal, sent, [&] {
        loop.on_strand([&] { received = vtr_peer_received(); });
        return received == kTotal;
    }));
    ASSERT_GT(log.sends.size(), static_cast<std::size_t>(kFirst + 10 * kGaps));
    EXPECT_EQ(log.sends[kFirst], 3);
    for (int gap = 1; gap <= kGaps; ++gap) {
        EXPECT_EQ(log.sends[static_cast<std::size_t>(kFirst + 10 * gap)], 2) << "gap " << gap;
    }
    for (std::size_t i = 0; i < log.sends.size(); ++i) {
        if (i != kFirst) {
            EXPECT_LE(log.sends[i], 2) << "segment " << i;
        }
    }
    loop.on_strand([&] { loop.stack->close(c.id); });
}

// Many segments lost from one window, each resend taking its time: only the
// first partial acknowledgement restarts the retransmission timer, so a
// time-out comes about one time-out after it instead of never.
TEST_F(NetStackTest, OnlyTheFirstPartialAckRestartsTheRetransmissionTimer) {
    listen(VTR_PEER_SINK);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);

    // Segments 300 to 307 are lost once. The fast retransmission of the
    // first arrives at once, every later resend of them 150 ms late: the
    // partial acknowledgements come 150 ms apart, less than the shortest
    // time-out (two of lwIP's 100 ms ticks at least), and all of them take
    // longer than any time-out of this connection.
    constexpr int kFirst = 300;
    constexpr int kLost = 8;
    SegmentLog log;
    auto lost = [](int index) { return index >= kFirst && index < kFirst + kLost; };
    pair->client_drops = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        if (s.length == 0) return false;
        auto [index, sends] = log.count(s.seq);
        return lost(index) && sends == 1;
    };
    pair->client_delay = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        auto it = log.index.find(s.seq);
        bool late = s.length > 0 && it != log.index.end() && lost(it->second) && it->second != kFirst;
        return std::chrono::milliseconds(late ? 150 : 0);
    };

    constexpr std::uint64_t kTotal = 2 * 1024 * 1024;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    ASSERT_TRUE(send_until(c, kTotal, sent, [&] {
        loop.on_strand([&] { received = vtr_peer_received(); });
        return received == kTotal;
    }));
    ASSERT_GT(log.sends.size(), static_cast<std::size_t>(kFirst + kLost));
    // The time-out resends the segment then first unacknowledged a third time.
    int resent_by_time_out = 0;
    for (int i = kFirst; i < kFirst + kLost; ++i) {
        EXPECT_GE(log.sends[static_cast<std::size_t>(i)], 2) << "segment " << i;
        if (log.sends[static_cast<std::size_t>(i)] > 2) ++resent_by_time_out;
    }
    EXPECT_GT(resent_by_time_out, 0) << "no time-out during the recovery";
    loop.on_strand([&] { loop.stack->close(c.id); });
}

TEST_F(NetStackTest, ReceivesAStreamUntilThePeerFinishes) {
    constexpr std::uint64_t kTotal = 8 * 1024 * 1024;
    listen(VTR_PEER_SOURCE, kTotal);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);
    ASSERT_TRUE(loop.run_until([&] { return c.peer_finished; }));
    EXPECT_EQ(c.received.size(), kTotal);
    EXPECT_TRUE(is_pattern(c.received));
    // The device finished, we still may send until we close.
    loop.on_strand([&] { loop.stack->close(c.id); });
}

TEST_F(NetStackTest, UnconsumedBytesCloseTheWindow) {
    constexpr std::uint64_t kTotal = 4 * 1024 * 1024;
    listen(VTR_PEER_SOURCE, kTotal);
    Client c;
    c.auto_consume = false;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);
    // Until nothing more arrives: one window at most (the sender holds back
    // a last segment that would not fill the rest).
    std::size_t before = 0;
    do {
        before = c.received.size();
        loop.run_for(std::chrono::milliseconds(300));
    } while (c.received.size() != before);
    EXPECT_LE(c.received.size(), kWindowBytes);
    EXPECT_GE(c.received.size(), kWindowBytes - 2 * 1460);

    // Consuming reopens the window; the rest arrives.
    std::size_t consumed = 0;
    ASSERT_TRUE(loop.run_until([&] {
        if (c.received.size() > consumed) {
            std::size_t n = c.received.size() - consumed;
            loop.on_strand([&] { loop.stack->consume(c.id, n); });
            consumed += n;
        }
        return c.peer_finished;
    }));
    EXPECT_EQ(c.received.size(), kTotal);
    EXPECT_TRUE(is_pattern(c.received));
    loop.on_strand([&] { loop.stack->close(c.id); });
}

TEST_F(NetStackTest, SendBufferFillsWhileThePeerDoesNotReadAndDrainsAfterwards) {
    listen(VTR_PEER_STALL);
    Client c;
    connect(c);
    ASSERT_EQ(c.outcome, ConnectOutcome::connected);

    constexpr std::uint64_t kTotal = 2 * 1024 * 1024;
    std::uint64_t sent = 0;
    auto send_more = sender(c, kTotal, sent);
    loop.on_strand(send_more);
    loop.run_for(std::chrono::milliseconds(300));
    loop.on_strand(send_more);
    // Taken at most: the peer's window plus our send buffer.
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, kWindowBytes + kSendBufferBytes);
    EXPECT_LT(sent, kTotal);
    std::size_t space = 1;
    loop.on_strand([&] { space = loop.stack->send_space(c.id); });
    EXPECT_EQ(space, 0u);

    int writable_seen = c.writable;
    loop.on_strand([] { vtr_peer_resume(); });
    std::uint64_t received = 0;
    ASSERT_TRUE(loop.run_until([&] {
        if (c.writable != writable_seen) {
            writable_seen = c.writable;
            loop.on_strand(send_more);
        }
        loop.on_strand([&] { received = vtr_peer_received(); });
        return received == kTotal;
    })) << "sent "
        << sent << ", received " << received << ", writable " << c.writable;
    EXPECT_GT(c.writable, 0);
    loop.on_strand([&] { loop.stack->close(c.id); });
}

TEST_F(NetStackTest, AClosedPortRefusesTheConnection) {
    Client c;
    connect(c, plant_endpoint(7999));
    EXPECT_EQ(c.outcome, ConnectOutcome::refused);
    // The connection is gone: later calls are ignored.
    loop.on_strand([&] {
        std::uint8_t byte = 1;
        EXPECT_EQ(loop.stack->send(c.id, std::span(&byte, 1)), 0u);
        loop.stack->close(c.id);
    });
}

TEST_F(NetStackTest, ConnectsTheStackCannotStartAreRefusedAtOnce) {
    struct Case {
        const char* target;
        std::uint16_t port;
        bool known_interface;
        const char* message;
    };
    const Case cases[] = {
        {"fd00::1", kPort, true, "Unaddressable"},  // no IPv6 address on the interface
        {"10.0.0.1", 0, true, "Unaddressable"},
        {"0.0.0.0", kPort, true, "Unaddressable"},
        {"10.0.0.1", kPort, false, "InvalidState"},
    };
    for (const auto& tc : cases) {
        loop.on_strand([&] {
            InterfaceId iface = tc.known_interface ? pair->client : 9999;
            Client c;
            asio::ip::tcp::endpoint target{asio::ip::make_address(tc.target), tc.port};
            auto id = loop.stack->connect(iface, target, 0, c.events(*loop.stack));
            ASSERT_FALSE(id.ok()) << tc.target;
            EXPECT_EQ(id.error().text(), tc.message) << tc.target;
        });
    }
}

TEST_F(NetStackTest, InitialSequenceNumbersAreRandomAndTheLocalPortIsKept) {
    listen(VTR_PEER_ECHO);
    struct Syn {
        std::uint32_t seq;
        std::uint16_t port;
    };
    std::vector<Syn> syns;
    pair->client_tap = [&](std::span<const std::uint8_t> p) {
        std::size_t ihl = (p[0] & 0x0f) * 4u;
        if ((p[0] >> 4) != 4 || p[9] != 6 || p.size() < ihl + 20) {
            return;
        }
        auto tcp = p.subspan(ihl);
        if ((tcp[13] & 0x12) == 0x02) {  // SYN without ACK
            syns.push_back({static_cast<std::uint32_t>(tcp[4] << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7]),
                            static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1])});
        }
    };
    std::vector<Client> clients(4);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        connect(clients[i], plant_endpoint(), static_cast<std::uint16_t>(45000 + i));
        ASSERT_EQ(clients[i].outcome, ConnectOutcome::connected);
    }
    ASSERT_EQ(syns.size(), clients.size());
    std::set<std::uint32_t> distinct;
    std::uint32_t widest = 0;
    for (std::size_t i = 0; i < syns.size(); ++i) {
        EXPECT_EQ(syns[i].port, 45000 + i);
        distinct.insert(syns[i].seq);
        if (i > 0) {
            std::uint32_t gap = syns[i].seq - syns[i - 1].seq;
            widest = std::max(widest, std::min(gap, 0u - gap));
        }
    }
    EXPECT_EQ(distinct.size(), syns.size());
    // A counter (lwIP's own choice) moves by a few thousand at most.
    EXPECT_GT(widest, 1u << 20);
    loop.on_strand([&] {
        for (auto& c : clients) {
            loop.stack->abort(c.id);
        }
    });
}

// A local port that a connection in TIME_WAIT still holds refuses a connect
// from it; with a chooser the connect goes out from the next port it gives,
// and gives up after as many tries as the stack holds connections.
TEST_F(NetStackTest, ALocalPortStillHeldIsPassedBy) {
    listen(VTR_PEER_SINK);
    constexpr std::uint16_t kHeld = 45100;
    Client first;
    connect(first, plant_endpoint(), kHeld);
    ASSERT_EQ(first.outcome, ConnectOutcome::connected);
    loop.on_strand([&] { loop.stack->close(first.id); });  // our FIN first: TIME_WAIT follows
    loop.run_for(std::chrono::milliseconds(200));

    std::vector<std::uint16_t> syn_ports;
    pair->client_tap = [&](std::span<const std::uint8_t> p) {
        auto s = parse_segment(p);
        if (s.syn) syn_ports.push_back(s.source_port);
    };
    loop.on_strand([&] {
        Client c;
        auto id = loop.stack->connect(pair->client, plant_endpoint(), kHeld, c.events(*loop.stack));
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().text(), "InvalidState");

        int asked = 0;
        id = loop.stack->connect(
            pair->client, plant_endpoint(), [&] { return static_cast<std::uint16_t>(kHeld + asked++); },
            c.events(*loop.stack));
        ASSERT_FALSE(!id.ok()) << id.error().text();
        EXPECT_EQ(asked, 2);
        loop.stack->abort(*id);

        asked = 0;
        id = loop.stack->connect(
            pair->client, plant_endpoint(),
            [&] {
                ++asked;
                return kHeld;
            },
            c.events(*loop.stack));
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().text(), "InvalidState");
        EXPECT_GT(asked, 100);
        EXPECT_LT(asked, 1000);
    });
    EXPECT_EQ(syn_ports, std::vector<std::uint16_t>{kHeld + 1});
}

TEST_F(NetStackTest, RemovingAnInterfaceLeavesOthersWithTheSameAddressAlone) {
    listen(VTR_PEER_ECHO);
    // A second tunnel with the same addresses, as when a plant's old tunnel
    // is still ending while its new one starts.
    auto twin = std::make_unique<WiredPair>(loop, v4_config("10.0.0.2"), v4_config("10.0.0.1"));
    Client old_client, new_client;
    connect(old_client);
    loop.on_strand([&] {
        auto id = loop.stack->connect(twin->client, plant_endpoint(), 0, new_client.events(*loop.stack));
        ASSERT_TRUE(id.ok());
        new_client.id = *id;
    });
    ASSERT_TRUE(loop.run_until([&] { return new_client.outcome.has_value(); }));
    ASSERT_EQ(old_client.outcome, ConnectOutcome::connected);
    ASSERT_EQ(new_client.outcome, ConnectOutcome::connected);
    ASSERT_EQ(vtr_peer_accepted(), 2);

    pair.reset();  // the old tunnel goes
    std::vector<std::uint8_t> hello = {'h', 'a', 'l', 'l', 'o'};
    loop.on_strand([&] { EXPECT_EQ(loop.stack->send(new_client.id, hello), hello.size()); });
    ASSERT_TRUE(loop.run_until([&] { return new_client.received.size() == hello.size(); }));
    EXPECT_EQ(new_client.received, hello);
    EXPECT_FALSE(new_client.end.has_value());
    loop.on_strand([&] { loop.stack->close(new_client.id); });
    loop.on_strand([] { vtr_peer_stop(); });
    twin.reset();
}

TEST_F(NetStackTest, CarriesIpv6) {
    InterfaceConfig client{{{asio::ip::make_address("fd00::2"), 64}}, 1280};
    InterfaceConfig plant{{{asio::ip::make_address("fd00::1"), 64}}, 1280};
    WiredPair v6(loop, client, plant);
    constexpr std::uint64_t kTotal = 1024 * 1024;
    listen(VTR_PEER_SOURCE, kTotal);
    Client c;
    loop.on_strand([&] {
        auto id = loop.stack->connect(v6.client, {asio::ip::make_address("fd00::1"), kPort}, 0, c.events(*loop.stack));
        ASSERT_TRUE(id.ok()) << id.error().text();
        c.id = *id;
    });
    ASSERT_TRUE(loop.run_until([&] { return c.peer_finished; }));
    EXPECT_EQ(c.outcome, ConnectOutcome::connected);
    EXPECT_EQ(c.received.size(), kTotal);
    EXPECT_TRUE(is_pattern(c.received));
    loop.on_strand([&] {
        loop.stack->close(c.id);
        vtr_peer_stop();
    });
}

TEST(NetStackThreading, ACallOutsideTheStrandAborts) {
    Loop loop;
    std::uint8_t byte = 0;
    EXPECT_DEATH(loop.stack->input(1, std::span(&byte, 1)), "outside its strand");
}

TEST(NetStackInterface, RefusesMtusAndAddressesItCannotCarry) {
    struct Case {
        std::vector<const char*> addresses;
        std::uint8_t prefix;
        std::uint64_t mtu;
        const char* error;  // nullptr: accepted
    };
    const char* v4_range = "MTU {} wird nicht unterstützt: erlaubt sind 576 bis 65535";
    const char* v6_range = "MTU {} wird nicht unterstützt: mit einer IPv6-Adresse sind 1280 bis 65535 erlaubt";
    const Case cases[] = {
        {{"10.0.0.2"}, 24, 1420, nullptr},
        {{"10.0.0.2"}, 24, 576, nullptr},
        {{"10.0.0.2"}, 24, 65535, nullptr},
        {{"10.0.0.2"}, 24, 575, v4_range},
        {{"10.0.0.2"}, 24, 0, v4_range},
        {{"10.0.0.2"}, 24, 65536, v4_range},
        {{"10.0.0.2"}, 24, 1ull << 40, v4_range},
        {{"fd00::2"}, 64, 1280, nullptr},
        {{"10.0.0.2", "fd00::2"}, 24, 1279, v6_range},
        {{"fd00::2"}, 64, 576, v6_range},
        {{"fd00::2"}, 64, 70000, v4_range},
        {{}, 0, 1420, nullptr},
        {{"224.0.0.1"},
         32,
         1420,
         "Die Adresse 224.0.0.1 kann keine Adresse der Tunnel-Schnittstelle sein (keine Unicast-Adresse)"},
        {{"255.255.255.255"},
         32,
         1420,
         "Die Adresse 255.255.255.255 kann keine Adresse der Tunnel-Schnittstelle sein (keine Unicast-Adresse)"},
        {{"ff02::1"},
         128,
         1420,
         "Die Adresse ff02::1 kann keine Adresse der Tunnel-Schnittstelle sein (keine Unicast-Adresse)"},
        {{"10.0.0.2"}, 33, 1420, "Die Präfixlänge /33 passt nicht zur Adresse 10.0.0.2"},
    };
    Loop loop;
    for (const auto& tc : cases) {
        InterfaceConfig config;
        config.mtu = tc.mtu;
        for (const char* a : tc.addresses) {
            config.addresses.push_back({asio::ip::make_address(a), tc.prefix});
        }
        loop.on_strand([&] {
            auto id = loop.stack->add_interface(config, [](std::span<const std::uint8_t>) {});
            std::string label = "MTU " + std::to_string(tc.mtu);
            if (tc.error == nullptr) {
                ASSERT_TRUE(id.ok()) << label << ": " << id.error().text();
                loop.stack->remove_interface(*id);
            } else {
                ASSERT_FALSE(id.ok()) << label;
                std::string expected = tc.error;
                if (auto at = expected.find("{}"); at != std::string::npos) {
                    expected.replace(at, 2, std::to_string(tc.mtu));
                }
                EXPECT_EQ(id.error().text(), expected);
            }
        });
    }
}

}  // namespace
}  // namespace vtr::netstack::test
