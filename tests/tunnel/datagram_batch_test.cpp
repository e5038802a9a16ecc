#include "tunnel/datagram_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace vtr::tunnel {
namespace {

// Two UDP sockets on loopback, each connected to the other.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int size = 4 << 20;
        ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in na{}, nb{};
        socklen_t len = sizeof na;
        ::getsockname(a, reinterpret_cast<sockaddr*>(&na), &len);
        len = sizeof nb;
        ::getsockname(b, reinterpret_cast<sockaddr*>(&nb), &len);
        ::connect(a, reinterpret_cast<sockaddr*>(&nb), sizeof nb);
        ::connect(b, reinterpret_cast<sockaddr*>(&na), sizeof na);
    }
    ~SocketPair() {
        ::close(a);
        ::close(b);
    }
};

std::vector<std::uint8_t> datagram_of(std::size_t length, int n) {
    std::vector<std::uint8_t> d(length);
    for (std::size_t i = 0; i < length; ++i) d[i] = static_cast<std::uint8_t>(n * 31 + i);
    return d;
}

// Runs of equal sizes go out as segments of one send where the kernel can;
// whatever the grouping, every datagram arrives whole, alone and in order.
TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrder) {
    const std::vector<std::vector<std::size_t>> cases = {
        {1452},
        {1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452, 1452},
        {1452, 1452, 700, 1452, 1452, 1452, 100, 148, 148, 1452},
        {32, 1452, 1452, 2000, 1452},
    };
    for (const auto& sizes : cases) {
        SocketPair pair;
        SendBatch batch(64, 2048);
        std::vector<std::vector<std::uint8_t>> sent;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            sent.push_back(datagram_of(sizes[i], static_cast<int>(i)));
            ASSERT_TRUE(batch.add(sent.back()));
        }
        std::vector<int> errors;
        auto outcome = batch.send(pair.a, &errors);
        EXPECT_EQ(outcome.sent, sizes.size());
        EXPECT_FALSE(outcome.socket_full);
        EXPECT_TRUE(errors.empty());

        ReceiveBatch received(64, 65536);
        std::vector<std::vector<std::uint8_t>> got;
        while (got.size() < sent.size()) {
            pollfd p{pair.b, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 2000), 1) << "only " << got.size() << " of " << sent.size() << " arrived";
            int n = received.receive(pair.b);
            ASSERT_GE(n, 0);
            for (int i = 0; i < n; ++i) {
                auto d = received.datagram(static_cast<std::size_t>(i));
                got.emplace_back(d.begin(), d.end());
            }
        }
        EXPECT_EQ(got, sent);
    }
}

TEST(DatagramBatch, SlotsRefuseWhatDoesNotFitAndDropFromTheFront) {
    SendBatch batch(2, 100);
    EXPECT_FALSE(batch.add(datagram_of(101, 0)));
    EXPECT_TRUE(batch.add(datagram_of(100, 1)));
    EXPECT_TRUE(batch.add(datagram_of(10, 2)));
    EXPECT_TRUE(batch.next_slot().empty());
    EXPECT_FALSE(batch.add(datagram_of(10, 3)));
    batch.drop_front(1);
    ASSERT_EQ(batch.size(), 1u);
    auto d = batch.datagram(0);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), datagram_of(10, 2));
}

}  // namespace
}  // namespace vtr::tunnel
