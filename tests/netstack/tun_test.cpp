// The stack against Linux's own TCP: our interface's packets go into a TUN
// device inside a network namespace that the test creates and removes, and a
// server thread in that namespace answers. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "netstack/lwip_peer.h"
#include "netstack/net_stack.hpp"
#include "netstack/test_bed.hpp"

namespace vtr::netstack::test {
namespace {

// At most 15 characters: create() copies the name into a field of IFNAMSIZ (16) bytes with its
// terminating zero, and a longer one would be cut there while the ip commands still asked for the
// full name.
constexpr const char* kDevice = "vtrtun0";
// Must share its /24 with the client address in SetUp(), because the only route the namespace gets
// is the one that comes with this address; without it Linux could not answer the client.
constexpr const char* kServerAddress = "10.201.0.1";
constexpr std::uint16_t kServerPort = 5001;

// True only for exit status 0. The output is thrown away, so a caller that wants to explain a
// failure has to do so itself.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Answers with the first thing that is lacking, or with an empty text when the tests can run;
// SetUp() turns a non-empty answer into a skip rather than a failure.
std::string missing_requirement() {
    if (geteuid() != 0) {
        return "needs root (network namespaces)";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "needs /dev/net/tun";
    }
    if (!run("ip -V")) {
        return "needs the ip tool (iproute2)";
    }
    return {};
}

// Runs `f` on a thread of its own that has entered the namespace.
template <typename F>
std::thread in_namespace(const std::string& ns, F f) {
    return std::thread([ns, f = std::move(f)]() mutable {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns() moves only the calling thread, so the rest of the process keeps its own network.
        // A failure ends the whole process, since going on would run f() against the host's
        // network.
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            std::perror("setns");
            std::abort();
        }
        close(fd);
        f();
    });
}

// A namespace with a TUN device (our end is `tun`) and the server address.
struct Namespace {
    std::string name;
    int tun = -1;

    bool create() {
        std::random_device rd;
        // Process id plus a random number from 0 to 99999, so that test runs side by side do not
        // ask for the same namespace.
        name = "vtrns-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
        if (!run("ip netns add " + name)) {
            return false;
        }
        // A TUN device belongs to the namespace of the thread that opens it, hence the detour
        // through a thread. Descriptors are shared by the whole process, so `tun` stays usable
        // here after the thread has ended, and the join() makes its value visible before it is
        // tested below.
        in_namespace(name, [this] {
            tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ifreq req{};
            // IFF_TUN carries IP packets without Ethernet headers and IFF_NO_PI leaves out the
            // 4-byte prefix, so a read or write is exactly one bare packet, the form in which the
            // stack's input and output are connected to it.
            req.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::snprintf(req.ifr_name, IFNAMSIZ, "%s", kDevice);
            if (tun >= 0 && ioctl(tun, TUNSETIFF, &req) != 0) {
                close(tun);
                tun = -1;
            }
        }).join();
        // The MTU matches the 1420 that SetUp() gives our interface, so both ends agree on the
        // largest packet. The first failing step ends the chain, and the destructor then removes
        // what was set up.
        return tun >= 0 && run("ip -n " + name + " addr add " + kServerAddress + "/24 dev " + kDevice) &&
               run("ip -n " + name + " link set " + kDevice + " mtu 1420 up") &&
               run("ip -n " + name + " link set lo up");
    }

    ~Namespace() {
        if (tun >= 0) {
            close(tun);
        }
        // The name is set before anything is created, so this also runs after a create() that
        // failed half-way; the result of the command is ignored.
        if (!name.empty()) {
            run("ip netns del " + name);
        }
    }
};

// Server in the namespace. A client's first byte chooses: 'E' echoes until
// EOF, 'S' sends the 8-byte little-endian count of pattern bytes that
// follows, 'K' checks incoming pattern bytes until EOF.
struct Server {
    std::atomic<std::uint64_t> sunk{0};
    std::atomic<bool> sink_ok{true};
    std::atomic<bool> sink_done{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> finished{false};
    std::atomic<int> listener_fd{-1};
    std::atomic<int> client_fd{-1};
    std::thread thread;

    // Unblocks a server whose test failed half-way, so that it can be joined.
    void stop() {
        // A server blocked in accept() or read() does not notice that the test is over. shutdown()
        // makes accept() fail, which ends the loop in start(), and makes read() report the end of
        // the stream, so the join() below can return. Without a started thread both descriptors
        // are -1 and nothing happens.
        if (!finished) {
            for (int fd : {listener_fd.load(), client_fd.load()}) {
                if (fd >= 0) {
                    shutdown(fd, SHUT_RDWR);
                }
            }
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

    void start(const std::string& ns, int connections) {
        thread = in_namespace(ns, [this, connections] {
            int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kServerPort);
            inet_pton(AF_INET, kServerAddress, &addr.sin_addr);
            if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
                std::perror("server");
                std::abort();
            }
            listener_fd = listener;
            // Set only after listen() has succeeded; connect() in the fixture waits for it, as an
            // earlier attempt would be refused.
            ready = true;
            // Connections are served strictly one after the other: a second client may complete
            // its handshake from the listen backlog, but gets no data until serve() has returned
            // for the first.
            for (int i = 0; i < connections; ++i) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) {
                    break;
                }
                client_fd = fd;
                serve(fd);
                // Cleared before the close, so that a later stop() finds -1 and not a number that
                // may by then belong to another descriptor.
                client_fd = -1;
                close(fd);
            }
            finished = true;
            listener_fd = -1;
            close(listener);
        });
    }

    void serve(int fd) {
        char mode = 0;
        // Takes exactly one byte, so whatever follows it in the stream is left for the chosen
        // mode. The echo therefore starts with the byte after the mode.
        if (read(fd, &mode, 1) != 1) {
            return;
        }
        std::vector<std::uint8_t> buf(256 * 1024);
        if (mode == 'E') {
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0) {
                // write() may take less than it was given, so the rest is offered again from `off`
                // before the next read overwrites the buffer.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        return;
                    }
                    off += w;
                }
            }
        } else if (mode == 'S') {
            std::uint64_t total = 0;
            // The count is read straight into an integer, which fits the sender's byte order on a
            // little-endian machine. Fewer than 8 bytes in this one read end the connection; the
            // fixture sends mode and count in a single send().
            if (read(fd, &total, sizeof total) != sizeof total) {
                return;
            }
            for (std::uint64_t sent = 0; sent < total;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
                for (std::size_t i = 0; i < n; ++i) {
                    // The pattern depends on the position in the whole stream, not in the buffer:
                    // the second round of 262144 bytes starts with pattern byte 262144. Lost,
                    // repeated or swapped data thus shows up at the receiver.
                    buf[i] = vtr_peer_pattern(sent + i);
                }
                for (std::size_t off = 0; off < n;) {
                    ssize_t w = write(fd, buf.data() + off, n - off);
                    if (w <= 0) {
                        return;
                    }
                    off += static_cast<std::size_t>(w);
                }
                sent += n;
            }
            // Ends only the sending direction, which the client sees as the end of the stream.
            // Reading on until the client closes too keeps the socket open while the last data is
            // still on its way.
            shutdown(fd, SHUT_WR);
            while (read(fd, buf.data(), buf.size()) > 0) {}
        } else if (mode == 'K') {
            ssize_t n;
            std::uint64_t at = 0;
            while ((n = read(fd, buf.data(), buf.size())) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[static_cast<std::size_t>(i)] != vtr_peer_pattern(at + static_cast<std::uint64_t>(i))) {
                        sink_ok = false;
                    }
                }
                at += static_cast<std::uint64_t>(n);
                sunk = at;
            }
            // Set after the last update of `sunk` and `sink_ok`, so a test that has seen it reads
            // their final values. A read error ends the loop in the same way as EOF, which is why
            // the test compares the byte count as well.
            sink_done = true;
        }
    }
};

// A client connection that checks incoming pattern bytes as they arrive
// (or keeps them) and consumes them at once.
struct StreamClient {
    std::optional<ConnectOutcome> outcome;
    std::uint64_t received = 0;
    bool pattern_ok = true;
    bool keep = false;
    std::vector<std::uint8_t> kept;
    bool finished = false;
    std::function<void()> refill;  // runs whenever the send buffer has room again
    ConnectionId id = 0;

    // The callbacks run on the loop that the test's own thread drives, so these fields need no
    // atomics, unlike those of Server.
    ConnectionEvents events(NetStack& stack) {
        return ConnectionEvents{
            [this](ConnectOutcome o) { outcome = o; },
            [this, &stack](std::span<const std::uint8_t> bytes) {
                if (keep) {
                    kept.insert(kept.end(), bytes.begin(), bytes.end());
                } else {
                    for (std::size_t i = 0; i < bytes.size(); ++i) {
                        pattern_ok = pattern_ok && bytes[i] == vtr_peer_pattern(received + i);
                    }
                }
                // Advanced only after the check above, which uses the old value as the stream
                // position of bytes[0]: after a first piece of 1000 bytes, the next is compared
                // from pattern byte 1000 on.
                received += bytes.size();
                stack.consume(id, bytes.size());
            },
            [this] { finished = true; },
            [this] {
                if (refill) {
                    refill();
                }
            },
            [](ConnectionEnd) {},
        };
    }
};

// Packets leave the stack through the output callback, a plain write() to `ns.tun`, and come back
// through read_tun(). Members are destroyed in reverse order: the asio descriptor first, then the
// namespace, and last the loop, whose io_context the descriptor needs.
class TunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = missing_requirement(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(ns.create()) << "could not set up namespace " << ns.name;
        // A duplicate, because the asio descriptor closes the one it owns while Namespace closes
        // its own. Handlers run on the stack's strand, where input() has to be called.
        tun = std::make_unique<asio::posix::stream_descriptor>(loop.stack->strand(), dup(ns.tun));
        loop.on_strand([&] {
            auto config = v4_config("10.201.0.2", 24, 1420);
            int fd = ns.tun;
            iface = loop.stack
                        ->add_interface(config,
                                        [fd, this](std::span<const std::uint8_t> packet) {
                                            // A full device queue drops the packet; TCP sends it again.
                                            if (write(fd, packet.data(), packet.size()) < 0) {
                                                ++dropped;
                                            }
                                        })
                        .value();
        });
        // Only now, since the read handler passes `iface` to input().
        read_tun();
    }

    void TearDown() override {
        // gtest calls TearDown() also after a skipped or failed SetUp(), when there may be no
        // descriptor and no interface to remove.
        if (tun) {
            loop.on_strand([&] {
                tun->close();
                loop.stack->remove_interface(iface);
            });
        }
        server.stop();
    }

    void read_tun() {
        // One read is outstanding at a time, and the next starts only after input() has returned,
        // so the single `packet` buffer is not overwritten while in use. An error, including the
        // cancellation by tun->close(), ends the chain.
        tun->async_read_some(asio::buffer(packet), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                return;
            }
            loop.stack->input(iface, std::span(packet.data(), n));
            read_tun();
        });
    }

    void connect(StreamClient& c, char mode, std::uint64_t count = 0) {
        ASSERT_TRUE(loop.run_until([&] { return server.ready.load(); }));
        loop.on_strand([&] {
            auto id = loop.stack->connect(iface, {asio::ip::make_address(kServerAddress), kServerPort}, 0,
                                          c.events(*loop.stack));
            ASSERT_TRUE(id.ok()) << id.error().text();
            c.id = *id;
        });
        ASSERT_TRUE(loop.run_until([&] { return c.outcome.has_value(); }));
        ASSERT_EQ(c.outcome, ConnectOutcome::connected);
        std::array<std::uint8_t, 9> head{};
        head[0] = static_cast<std::uint8_t>(mode);
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first: for 256 MiB, 0x10000000, head[4] becomes 0x10 and the other count
            // bytes stay 0. Only mode 'S' sends them.
            head[1 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
        std::size_t len = mode == 'S' ? 9 : 1;
        loop.on_strand([&] { ASSERT_EQ(loop.stack->send(c.id, std::span(head.data(), len)), len); });
    }

    // Sends `total` pattern bytes, waiting for room as needed.
    void upload(StreamClient& c, std::uint64_t total) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        std::uint64_t sent = 0;
        c.refill = [&] {
            while (sent < total) {
                // Limited by the chunk, by what is left and by the free send buffer. With 100000
                // bytes left and ample room, the rounds take 65536 and then 34464 bytes.
                std::size_t n =
                    std::min({chunk.size(), static_cast<std::size_t>(total - sent), loop.stack->send_space(c.id)});
                if (n == 0) {
                    break;  // on_writable calls again
                }
                for (std::size_t i = 0; i < n; ++i) {
                    chunk[i] = vtr_peer_pattern(sent + i);
                }
                std::size_t taken = loop.stack->send(c.id, std::span(chunk.data(), n));
                sent += taken;
                if (taken < n) {
                    break;
                }
            }
        };
        // The first round is started by hand on the strand; later rounds come from the writable
        // event through `refill`.
        loop.on_strand(c.refill);
        ASSERT_TRUE(loop.run_until([&] { return sent == total; }, std::chrono::seconds(120)));
        c.refill = nullptr;
    }

    Loop loop;
    Namespace ns;
    Server server;
    std::unique_ptr<asio::posix::stream_descriptor> tun;
    std::array<std::uint8_t, 65536> packet{};
    InterfaceId iface = 0;
    std::uint64_t dropped = 0;
};

// Decimal megabytes: 256 MiB in 2 seconds give about 134.2 MB/s.
double megabytes_per_second(std::uint64_t bytes, std::chrono::steady_clock::duration time) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(time).count();
}

TEST_F(TunTest, ExchangesDataWithLinuxTcpBothWays) {
    server.start(ns.name, 1);
    StreamClient c;
    c.keep = true;
    connect(c, 'E');
    constexpr std::uint64_t kTotal = 3 * 1024 * 1024;
    upload(c, kTotal);
    // The server echoes until EOF, so without this half-close it would never close its side and
    // `finished` would stay false.
    loop.on_strand([&] { loop.stack->shutdown_write(c.id); });
    ASSERT_TRUE(loop.run_until([&] { return c.finished; }));
    ASSERT_EQ(c.kept.size(), kTotal);
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
        ASSERT_EQ(c.kept[i], vtr_peer_pattern(i)) << "byte " << i;
    }
    loop.on_strand([&] { loop.stack->close(c.id); });
}

// No rate is asserted: the time limits are the only bound, about 2.2 MB/s for the 256 MiB
// download. The measured figures are just printed.
TEST_F(TunTest, CarriesLargeStreamsAtASaneRate) {
    server.start(ns.name, 2);
    constexpr std::uint64_t kDown = 256ull * 1024 * 1024;
    constexpr std::uint64_t kUp = 128ull * 1024 * 1024;

    StreamClient down;
    connect(down, 'S', kDown);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.run_until([&] { return down.finished; }, std::chrono::seconds(120)));
    auto down_time = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(down.received, kDown);
    EXPECT_TRUE(down.pattern_ok);
    // The server reads until this close before it accepts the next connection, so the upload
    // depends on it.
    loop.on_strand([&] { loop.stack->close(down.id); });

    StreamClient up;
    connect(up, 'K');
    start = std::chrono::steady_clock::now();
    upload(up, kUp);
    loop.on_strand([&] { loop.stack->shutdown_write(up.id); });
    ASSERT_TRUE(loop.run_until([&] { return server.sink_done.load(); }, std::chrono::seconds(120)));
    auto up_time = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server.sunk.load(), kUp);
    EXPECT_TRUE(server.sink_ok.load());
    loop.on_strand([&] { loop.stack->close(up.id); });

    std::printf("through the TUN device: %.1f MB/s from the device, %.1f MB/s to it (%llu packets dropped)\n",
                megabytes_per_second(kDown, down_time), megabytes_per_second(kUp, up_time),
                static_cast<unsigned long long>(dropped));
}

}  // namespace
}  // namespace vtr::netstack::test
