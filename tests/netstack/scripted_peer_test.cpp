// The stack against a scripted peer whose segments a real peer would hardly
// send: what lwIP must survive from the far side of a tunnel.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "netstack/scripted_peer.hpp"

namespace vtr::netstack::test {
namespace {

// A peer that opened with a window of 0 and then a tiny one: lwIP had queued
// full-sized segments (its cut falls back to the whole MSS while the largest
// window seen is 0) and cut the next write to half the tiny window, below the
// segments already queued; its assertions on that ended the process.
TEST(ScriptedPeerTest, ATinyWindowAfterNoneLeavesQueuedSegmentsWhole) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        boost::asio::io_context io;
        ScriptedPeer peer(io, NetStack::shared(io.get_executor()));
        ASSERT_TRUE(peer.open(v6, 0, {}));
        peer.send(6000);
        for (std::uint16_t window : {4, 1000}) {
            peer.input(peer.packet(kAck, peer.peer_next(), peer.peer_acked, window, {}, {}));
            peer.send(100);
        }
        // The window opens and the peer acknowledges what arrives: everything
        // queued goes out.
        for (int round = 0; round < 20; ++round)
            peer.input(peer.packet(kAck, peer.peer_next(), peer.our_next, 0xffff, {}, {}));
        EXPECT_EQ(peer.our_next - peer.our_iss, 1u + 6000 + 200);
        EXPECT_TRUE(peer.connection.has_value());
    }
}

// lwIP took an MSS option from any segment, not only from the SYN (RFC 9293
// allows it there alone): a smaller one shrank its cut below the segments
// already queued, and its assertions on that ended the process.
TEST(ScriptedPeerTest, AnMssOptionAfterTheHandshakeIsIgnored) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        boost::asio::io_context io;
        ScriptedPeer peer(io, NetStack::shared(io.get_executor()));
        const std::uint8_t mss_1460[] = {2, 4, 0x05, 0xb4};
        ASSERT_TRUE(peer.open(v6, 0xffff, mss_1460));
        peer.send(6000);
        const std::uint8_t mss_100[] = {2, 4, 0, 100};
        peer.input(peer.packet(kAck, peer.peer_next(), peer.peer_acked, 0xffff, mss_100, {}));
        peer.send(100);
        for (int round = 0; round < 20; ++round)
            peer.input(peer.packet(kAck, peer.peer_next(), peer.our_next, 0xffff, {}, {}));
        EXPECT_EQ(peer.our_next - peer.our_iss, 1u + 6000 + 100);
        // The segments keep the size the handshake and the interface's MTU gave.
        EXPECT_EQ(peer.largest_segment, v6 ? 1360u : 1380u);
    }
}

}  // namespace
}  // namespace vtr::netstack::test
