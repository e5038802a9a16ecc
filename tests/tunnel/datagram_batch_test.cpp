/*
 * Tests the sending and receiving of UDP datagrams in batches, and the one-shot waits for a socket
 * to become readable or writable. Both use real loopback sockets from SocketPair, so the kernel's
 * own grouping and readiness take part. The arrival test fills a SendBatch, sends it and collects
 * datagrams until all have come. The readiness tests run an io_context on the test's own thread
 * through ReadinessBed::run and count the calls in Calls, which therefore needs no lock.
 */
#include "tunnel/datagram_batch.hpp"
#include "tunnel/socket_readiness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vtr::tunnel {
namespace {

// Two UDP sockets on loopback, each connected to the other.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one for each socket. That is why the
        // addresses are read back after bind and before connect.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Asks for 4 MiB, so that a whole batch can wait unread; the largest case here is 18 times
        // 1452, or 26136 bytes.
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
    // Byte i is n * 31 + i modulo 256: datagram 0 begins with 0, datagram 1 with 31. Datagrams of
    // equal length thus differ within a batch, and a swap or a wrong cut shows in the comparison.
    for (std::size_t i = 0; i < length; ++i) d[i] = static_cast<std::uint8_t>(n * 31 + i);
    return d;
}

// Runs of equal sizes go out as segments of one send where the kernel can;
// whatever the grouping, every datagram arrives whole, alone and in order.
TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrder) {
    // Runs of equal length, and breaks in them: a shorter datagram can close a run of segments, a
    // longer one such as the 2000 cannot join it.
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
        // One receive may bring just part of the batch, so it repeats; the poll gives up after 2
        // seconds, so a lost datagram fails the test instead of hanging it.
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
    // Two slots of 100 bytes. The 101-byte datagram is refused without using up a slot, as two
    // more still fit; once full, next_slot is empty and a small datagram is refused too.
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

// The socket's readiness, one event per wait.
struct ReadinessBed {
    boost::asio::io_context io;
    // Keeps run_one_for() waiting while nothing is pending.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // Declared before ready and so destroyed after it: the descriptors are still open while that
    // pointer is released.
    SocketPair pair;
    std::shared_ptr<SocketReadiness> ready;
    ReadinessBed() {
        auto r = SocketReadiness::create(boost::asio::make_strand(io), pair.b);
        if (r) ready = std::move(r).value();
    }
    void send_to_b() { ASSERT_EQ(::send(pair.a, "x", 1, 0), 1); }
    // Runs handlers for a while, or until `until` holds.
    template <typename Pred>
    void run(Pred until, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
        // A predicate that stays false uses up the limit, which is how the tests show that nothing
        // more is called.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!until() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
    }
};

struct Calls {
    int n = 0;
    boost::system::error_code last;
    // The handler keeps a pointer to this object, which must outlive the wait.
    SocketReadiness::Handler handler() {
        return [this](boost::system::error_code ec) {
            ++n;
            last = ec;
        };
    }
};

// What arrived while nobody waited is seen by the next wait: a wait that
// slept through it would stall the tunnel.
TEST(SocketReadiness, AWaitSeesWhatCameBeforeItAndEachWaitFiresOnce) {
    ReadinessBed bed;
    ASSERT_TRUE(bed.ready);
    bed.send_to_b();
    Calls read;
    bed.ready->wait_readable(read.handler());
    bed.run([&] { return read.n > 0; });
    EXPECT_EQ(read.n, 1);
    EXPECT_FALSE(read.last);

    // Still unread: the next wait fires at once; a second datagram does not
    // call the finished wait again.
    bed.send_to_b();
    bed.run([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(read.n, 1);
    bed.ready->wait_readable(read.handler());
    bed.run([&] { return read.n > 1; });
    EXPECT_EQ(read.n, 2);

    // Read empty: the wait waits for the next datagram.
    char buf[16];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of
    // blocking.
    while (::recv(bed.pair.b, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    bed.ready->wait_readable(read.handler());
    bed.run([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(read.n, 2);
    bed.send_to_b();
    bed.run([&] { return read.n > 2; });
    EXPECT_EQ(read.n, 3);
}

TEST(SocketReadiness, ReadAndWriteWaitsRunSideBySide) {
    ReadinessBed bed;
    ASSERT_TRUE(bed.ready);
    Calls read, write;
    bed.ready->wait_readable(read.handler());
    bed.ready->wait_writable(write.handler());
    // An idle socket has room to send, so the write wait fires at once while the read wait stays
    // pending.
    bed.run([&] { return write.n > 0; });
    EXPECT_EQ(write.n, 1);
    EXPECT_EQ(read.n, 0);
    bed.send_to_b();
    bed.run([&] { return read.n > 0; });
    EXPECT_EQ(read.n, 1);
    EXPECT_EQ(write.n, 1);
}

TEST(SocketReadiness, CloseEndsPendingAndLaterWaits) {
    ReadinessBed bed;
    ASSERT_TRUE(bed.ready);
    Calls before, after;
    bed.ready->wait_readable(before.handler());
    bed.ready->close();
    // Begun after close, this wait is not dropped but ends with operation_aborted like the pending
    // one.
    bed.ready->wait_writable(after.handler());
    bed.send_to_b();
    bed.run([&] { return before.n > 0 && after.n > 0; });
    EXPECT_EQ(before.n, 1);
    EXPECT_EQ(before.last, boost::asio::error::operation_aborted);
    EXPECT_EQ(after.n, 1);
    EXPECT_EQ(after.last, boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace vtr::tunnel
