// Our engine against wireguard-go, over a real UDP socket between two network
// namespaces: we initiate and ping through the tunnel; wireguard-go initiates and
// pings us, and we answer as responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "testbed/netns.hpp"
#include "wireguard/tunnel.hpp"

namespace vtr::wireguard {
namespace {

using namespace std::chrono_literals;
using Buffer = std::vector<std::uint8_t>;

// The underlay addresses carry the encrypted UDP between the namespaces; the tunnel addresses
// below exist only inside it.
constexpr const char* OUR_UNDERLAY = "10.201.0.1";
constexpr const char* PEER_UNDERLAY = "10.201.0.2";
// Kept as raw bytes for copying into and comparing with packet headers. The same addresses stand
// as text in the peer's configuration and the ping command, so all of them must change together.
constexpr std::uint8_t OUR_TUNNEL[4] = {10, 202, 0, 1};
constexpr std::uint8_t PEER_TUNNEL[4] = {10, 202, 0, 2};
constexpr int PEER_PORT = 51820;

std::string base64(const Key& k) {
    // 32 bytes encode to 44 characters, and the macro adds room for the terminating zero, so the
    // array can be returned as a C string.
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// The Internet checksum: a one's complement sum of big-endian 16-bit words. The checksum field
// inside the data must be zero while this runs, and the caller stores the result high byte first.
std::uint16_t checksum(const std::uint8_t* p, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (len % 2) sum += std::uint32_t(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // Folding may take two rounds: 0x2fffe becomes 0x10000, then 1, and the result is 0xfffe.
    return std::uint16_t(~sum);
}

// An IPv4 ICMP echo message (type 8 request, 0 reply) with a 32-byte payload.
Buffer icmp_echo(std::uint8_t type, const std::uint8_t* src, const std::uint8_t* dst, std::uint16_t id,
                 std::uint16_t seq, const std::uint8_t* payload = nullptr, std::size_t payload_len = 32) {
    // 20 bytes of IPv4 header, 8 of ICMP header, then the payload: 60 bytes by default. The buffer
    // starts zeroed, so fields not set below are 0.
    Buffer p(20 + 8 + payload_len);
    // Version 4 and a header length of five 32-bit words, or 20 bytes.
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[8] = 64;
    p[9] = 1;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // Covers the header only, and must come after the header fields are set and before bytes 10
    // and 11 are.
    const std::uint16_t hc = checksum(p.data(), 20);
    p[10] = std::uint8_t(hc >> 8);
    p[11] = std::uint8_t(hc);
    p[20] = type;
    p[24] = std::uint8_t(id >> 8);
    p[25] = std::uint8_t(id);
    p[26] = std::uint8_t(seq >> 8);
    p[27] = std::uint8_t(seq);
    // Without a given payload the letters a to z repeat, so the default 32 bytes end in 'f'.
    for (std::size_t i = 0; i < payload_len; ++i) p[28 + i] = payload ? payload[i] : std::uint8_t('a' + i % 26);
    // The ICMP checksum covers the payload too, so it has to wait until that is filled in.
    const std::uint16_t ic = checksum(&p[20], p.size() - 20);
    p[22] = std::uint8_t(ic >> 8);
    p[23] = std::uint8_t(ic);
    return p;
}

// Sets up a linked pair of namespaces and a running wireguard-go for each test. Test bodies open
// their socket and run the engine inside our_ns, while the peer stays in peer_ns.
class WireGuardGoPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run. TearDown still does, which
        // is why the members it resets are optionals that may be empty.
        if (!testbed::has_root()) GTEST_SKIP() << "needs root for network namespaces";
        for (const char* p : {"ip", "wg", "wireguard-go"})
            if (!testbed::has_program(p)) GTEST_SKIP() << p << " is not installed";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
        ASSERT_TRUE(crypto_init().ok());

        auto ours = testbed::NetNamespace::create(testbed::unique_name("vwa"));
        ASSERT_TRUE(ours.ok()) << ours.error().text();
        our_ns.emplace(std::move(ours.value()));
        auto theirs = testbed::NetNamespace::create(testbed::unique_name("vwb"));
        ASSERT_TRUE(theirs.ok()) << theirs.error().text();
        peer_ns.emplace(std::move(theirs.value()));
        auto veth = testbed::connect_veth(*our_ns, std::string(OUR_UNDERLAY) + "/24", *peer_ns,
                                          std::string(PEER_UNDERLAY) + "/24");
        ASSERT_TRUE(veth.ok()) << veth.error().text();

        SystemRandom rng;
        our_private = generate_private_key(rng);
        peer_private = generate_private_key(rng);
        // No endpoint is given: the peer learns it from our first valid message, or is told it
        // with `wg set` when it has to start. AllowedIPs limits which inner addresses it accepts
        // from us and sends to us.
        const std::string config =
            "[Interface]\nPrivateKey = " + base64(peer_private) + "\nListenPort = " + std::to_string(PEER_PORT) +
            "\n\n[Peer]\nPublicKey = " + base64(public_key_of(our_private)) + "\nAllowedIPs = 10.202.0.1/32\n";
        auto wg = testbed::WireGuardGo::start(*peer_ns, testbed::unique_name("vwg"), config, {"10.202.0.2/24"});
        ASSERT_TRUE(wg.ok()) << wg.error().text();
        peer.emplace(std::move(wg.value()));
    }

    void TearDown() override {
        // The process goes first, because it runs inside the namespace that is removed next.
        peer.reset();
        peer_ns.reset();
        our_ns.reset();
    }

    // A UDP socket in our namespace, connected to wireguard-go.
    int open_socket() {
        // A socket belongs to the namespace it was created in, so this must be called from within
        // run_inside.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, OUR_UNDERLAY, &local.sin_addr);
        // Copied while the port is still 0. The local port thus stays 0, and bind lets the kernel
        // choose one.
        sockaddr_in remote = local;
        remote.sin_port = htons(PEER_PORT);
        inet_pton(AF_INET, PEER_UNDERLAY, &remote.sin_addr);
        // Connecting fixes the destination for send and makes the socket take datagrams from that
        // address and port only.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Reads back the port the kernel chose at bind, converted to host order.
    static std::uint16_t local_port(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Returns null when the engine refuses the keys; callers must check before use.
    std::unique_ptr<Tunnel> make_engine() {
        TunnelConfig c;
        c.static_private = our_private;
        c.peer_public = public_key_of(peer_private);
        auto t = Tunnel::create(c, clock, rng);
        return t.ok() ? std::move(t.value()) : nullptr;
    }

    // Sends one datagram and then asks for queued ones until something other than a datagram comes
    // back; that last result is dropped, errors included. Sending has to come before flush_queued,
    // which is handed `out` again.
    void send_result(int fd, Tunnel& t, TunnelResult r) {
        while (auto* w = std::get_if<WriteToNetwork>(&r)) {
            ::send(fd, w->datagram.data(), w->datagram.size(), 0);
            r = t.flush_queued(out);
        }
    }

    // Drives the engine like the tunnel task does until `finished` or `limit`; `on_packet`
    // sees every packet the engine delivers to the tunnel side. Returns whether it finished.
    bool drive(int fd, Tunnel& t, std::chrono::seconds limit, const std::function<bool()>& finished,
               const std::function<void(const Buffer&)>& on_packet) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Due at once, so the first pass already runs the timers.
        auto next_tick = std::chrono::steady_clock::now();
        Buffer in(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            if (finished()) return true;
            if (std::chrono::steady_clock::now() >= next_tick) {
                send_result(fd, t, t.update_timers(out));
                // Counts on from the planned time and not from now, so late passes are caught up
                // and the average rate holds.
                next_tick += 250ms;
            }
            pollfd p{fd, POLLIN, 0};
            // Waits at most 50 ms, so `finished` and the timers get their turn even when nothing
            // arrives.
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd, in.data(), in.size(), 0);
            // On a connected UDP socket recv can also report an earlier ICMP error, for instance
            // when no one listens yet. The loop goes on, since the timers will retry.
            if (n <= 0) continue;
            // 0 stands for nothing received, which works because message types start at 1.
            if (first_received_type == 0) first_received_type = in[0];
            TunnelResult r = t.decapsulate({in.data(), std::size_t(n)}, out);
            // The packet is copied before the callback sees it, because the callback may
            // encapsulate an answer into the same `out`.
            if (auto* v4 = std::get_if<WriteToTunnelV4>(&r))
                on_packet(Buffer(v4->packet.begin(), v4->packet.end()));
            else
                send_result(fd, t, std::move(r));
        }
        // Looks once more, as the last pass may have met the condition just as time ran out.
        return finished();
    }

    SystemClock clock;
    SystemRandom rng;
    Key our_private{}, peer_private{};
    std::optional<testbed::NetNamespace> our_ns, peer_ns;
    std::optional<testbed::WireGuardGo> peer;
    Buffer out = Buffer(65536);
    std::uint8_t first_received_type = 0;
};

TEST_F(WireGuardGoPeer, WeInitiateAndPingThroughTheTunnel) {
    bool got_reply = false;
    auto ran = our_ns->run_inside([&] {
        const int fd = open_socket();
        ASSERT_GE(fd, 0);
        auto engine = make_engine();
        ASSERT_TRUE(engine);
        send_result(fd, *engine, engine->format_handshake_initiation(out, InitiationPacing::RateLimited));
        ASSERT_TRUE(drive(
            fd, *engine, 10s, [&] { return engine->stats().time_since_handshake.has_value(); }, [](const Buffer&) {}))
            << "no handshake; wireguard-go says:\n"
            << peer->show();
        // A response as the very first message shows that the peer answered us and did not start a
        // handshake of its own.
        EXPECT_EQ(first_received_type, MESSAGE_HANDSHAKE_RESPONSE);

        const Buffer request = icmp_echo(8, OUR_TUNNEL, PEER_TUNNEL, 0x4242, 1);
        send_result(fd, *engine, engine->encapsulate(request, out));
        drive(
            fd, *engine, 10s, [&] { return got_reply; },
            [&](const Buffer& p) {
                // The size test must come first, as it guards the byte accesses after it.
                // Identifier and sequence number tie the reply to our request.
                if (p.size() >= 28 && p[9] == 1 && p[20] == 0 && std::memcmp(&p[12], PEER_TUNNEL, 4) == 0 &&
                    p[24] == 0x42 && p[25] == 0x42 && p[27] == 1)
                    got_reply = true;
            });
        // More than the response alone, so data came back too.
        EXPECT_GT(engine->stats().rx_bytes, response::SIZE);
        close(fd);
    });
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_TRUE(got_reply) << peer->show();
}

// A killed run leaves wireguard-go's control socket behind; a later peer of
// the same name (process ids come round again) must still be set up.
TEST_F(WireGuardGoPeer, AControlSocketLeftByAKilledRunDoesNotStopANewPeer) {
    const std::string name = testbed::unique_name("vwg");
    const std::string path = "/var/run/wireguard/" + name + ".sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    close(fd);  // the file stays, with nobody behind it

    SystemRandom rng;
    // Uses the next port, because the fixture's peer already holds PEER_PORT in the same
    // namespace.
    const std::string config = "[Interface]\nPrivateKey = " + base64(generate_private_key(rng)) +
                               "\nListenPort = " + std::to_string(PEER_PORT + 1) + "\n";
    auto second = testbed::WireGuardGo::start(*peer_ns, name, config, {"10.203.0.2/24"});
    EXPECT_TRUE(second.ok()) << second.error().text();
    // Keeps the stale file from outlasting a failed test.
    if (!second.ok()) unlink(path.c_str());
}

TEST_F(WireGuardGoPeer, PeerInitiatesAndWeAnswerItsPing) {
    std::optional<int> ping_exit;
    auto ran = our_ns->run_inside([&] {
        const int fd = open_socket();
        ASSERT_GE(fd, 0);
        auto engine = make_engine();
        ASSERT_TRUE(engine);
        // The port is known only once the socket is bound, so the endpoint cannot be part of the
        // peer's start configuration. Without it the peer would not know where to send its
        // initiation, as we stay silent until it speaks.
        const std::string endpoint = std::string(OUR_UNDERLAY) + ":" + std::to_string(local_port(fd));
        auto set = peer->wg({"set", peer->ifname(), "peer", base64(public_key_of(our_private)), "endpoint", endpoint});
        ASSERT_TRUE(set.ok()) << set.error().text();
        // ping gives up by itself after 15 s, within the 20 s limit below, so its exit code is
        // normally seen even on failure.
        auto ping = testbed::Process::start(peer_ns->exec_argv({"ping", "-c", "1", "-w", "15", "10.202.0.1"}));
        ASSERT_TRUE(ping.ok()) << ping.error().text();

        // Each check polls ping and stores the outcome; the optional stays empty for as long as
        // ping runs.
        drive(
            fd, *engine, 20s, [&] { return (ping_exit = ping.value().poll()).has_value(); },
            [&](const Buffer& p) {
                // Answer echo requests to our tunnel address, as a host's stack would.
                if (p.size() < 28 || p[9] != 1 || p[20] != 8 || std::memcmp(&p[16], OUR_TUNNEL, 4) != 0) return;
                const std::uint16_t id = std::uint16_t(p[24] << 8 | p[25]);
                const std::uint16_t seq = std::uint16_t(p[26] << 8 | p[27]);
                // Goes back to the sender's address with the same identifier, sequence number and
                // payload, since ping matches replies by them.
                const Buffer reply = icmp_echo(0, OUR_TUNNEL, &p[12], id, seq, &p[28], p.size() - 28);
                send_result(fd, *engine, engine->encapsulate(reply, out));
            });
        EXPECT_EQ(first_received_type, MESSAGE_HANDSHAKE_INITIATION);
        EXPECT_TRUE(engine->stats().handshake_completed);
        close(fd);
    });
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    // An empty optional does not equal 0, so a ping that never ended fails here too.
    EXPECT_EQ(ping_exit, 0) << peer->show();
}

}  // namespace
}  // namespace vtr::wireguard
