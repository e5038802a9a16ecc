/*
 * Builds a WireGuard link between two fresh network namespaces, the plant and the program, for
 * tests to run across. create() joins them by a veth pair, makes both key pairs, starts the
 * plant's peer and then socat servers bound to its tunnel address, which must exist first; a
 * failure at any step destroys the partial bed. The process joins through
 * enter_program_namespace() and uses the text from program_config(). The reference transfers
 * measure the same servers through a wireguard-go of their own in the program namespace, started
 * on first use and kept for later calls.
 */
#include "testbed/tunnel_bed.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vtr::testbed {

namespace {

std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

int veth_subnet() {
    // One /24 per process, so parallel test binaries do not share addresses.
    return 10 + static_cast<int>(::getpid() % 200);
}

}  // namespace

WgKeyPair make_wg_keys() {
    if (sodium_init() < 0) std::abort();
    unsigned char sk[32], pk[32];
    randombytes_buf(sk, sizeof sk);
    // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set, the form
    // WireGuard keys have.
    sk[0] &= 248;
    sk[31] = static_cast<unsigned char>((sk[31] & 127) | 64);
    crypto_scalarmult_base(pk, sk);
    return {base64(sk, 32), base64(pk, 32)};
}

std::optional<std::string> TunnelBed::missing_requirement() {
    if (!has_root()) return "needs root for network namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    for (const char* p : {"wireguard-go", "wg", "ip", "socat"})
        if (!has_program(p)) return std::string("needs ") + p;
    return std::nullopt;
}

Result<std::unique_ptr<TunnelBed>> TunnelBed::create() {
    std::unique_ptr<TunnelBed> bed(new TunnelBed());
    auto plant = NetNamespace::create(unique_name("vtp"));
    if (!plant) return std::move(plant).error();
    bed->plant_.emplace(std::move(plant.value()));
    auto program = NetNamespace::create(unique_name("vtq"));
    if (!program) return std::move(program).error();
    bed->program_.emplace(std::move(program.value()));
    for (auto* ns : {&*bed->plant_, &*bed->program_})
        if (auto r = ns->run_checked({"ip", "link", "set", "lo", "up"}); !r) return std::move(r).error();

    std::string net = "10.77." + std::to_string(veth_subnet());
    bed->plant_veth_address_ = net + ".1";
    if (auto r = connect_veth(*bed->plant_, net + ".1/24", *bed->program_, net + ".2/24"); !r)
        return std::move(r).error();

    bed->plant_keys_ = make_wg_keys();
    bed->program_keys_ = make_wg_keys();
    bed->ifname_ = unique_name("wgp");
    if (auto r = bed->start_peer(); !r) return std::move(r).error();

    const std::string bind = std::string(",bind=") + kPlantTunnelAddress;
    // fork gives each connection its own child, and cat sends back what it reads. The sink below
    // copies from the socket to /dev/null (-u), the source from /dev/zero to the socket (-U).
    if (auto r =
            bed->serve({"socat", "TCP-LISTEN:" + std::to_string(kEchoPort) + bind + ",fork,reuseaddr", "EXEC:cat"});
        !r)
        return std::move(r).error();
    if (auto r = bed->serve(
            {"socat", "-u", "TCP-LISTEN:" + std::to_string(kSinkPort) + bind + ",fork,reuseaddr", "OPEN:/dev/null"});
        !r)
        return std::move(r).error();
    if (auto r = bed->serve(
            {"socat", "-U", "TCP-LISTEN:" + std::to_string(kSourcePort) + bind + ",fork,reuseaddr", "OPEN:/dev/zero"});
        !r)
        return std::move(r).error();
    // Give the listeners a moment to bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return bed;
}

Result<void> TunnelBed::start_peer() {
    std::string config = "[Interface]\nPrivateKey = " + plant_keys_.private_key +
                         "\nListenPort = 51820\n[Peer]\nPublicKey = " + program_keys_.public_key +
                         "\nAllowedIPs = 10.8.0.2/32\n";
    auto peer = WireGuardGo::start(*plant_, ifname_, config, {"10.8.0.1/24"});
    if (!peer) return std::move(peer).error();
    peer_.emplace(std::move(peer.value()));
    return success();
}

Result<void> TunnelBed::restart_peer() {
    // "PUBKEY\tIP:PORT" for the program's peer.
    auto shown = plant_->run({"wg", "show", ifname_, "endpoints"});
    // The endpoint must be read while the old process lives, since only it knows where the program
    // last sent from.
    std::string endpoint;
    for (std::size_t pos = 0; pos < shown.output.size();) {
        auto end = shown.output.find('\n', pos);
        std::string line = shown.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind(program_keys_.public_key, 0) == 0) endpoint = line.substr(line.find('\t') + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // The old peer has to be gone before start_peer(), as both use the same interface name, socket
    // and log; its destructor would otherwise delete the new one's files.
    peer_.reset();
    if (auto r = start_peer(); !r) return r;
    if (endpoint.empty() || endpoint == "(none)") return ErrorChain("the peer knew no endpoint of the program");
    // Without this the new peer could not send until the program had spoken to it.
    return peer_->wg({"set", ifname_, "peer", program_keys_.public_key, "endpoint", endpoint});
}

TunnelBed::~TunnelBed() {
    // What runs inside the namespaces is stopped here, before the members that hold the namespaces
    // are destroyed after this body.
    servers_.clear();
    reference_peer_.reset();
    peer_.reset();
}

Result<TunnelBed::StreamFigures> TunnelBed::reference_stream(std::size_t megabytes, const std::string& endpoint) {
    return reference_transfer(megabytes, endpoint, true);
}

Result<TunnelBed::StreamFigures> TunnelBed::reference_download(std::size_t megabytes, const std::string& endpoint) {
    return reference_transfer(megabytes, endpoint, false);
}

Result<TunnelBed::StreamFigures> TunnelBed::reference_transfer(std::size_t megabytes, const std::string& endpoint,
                                                               bool upload) {
    if (!reference_peer_) {
        auto keys = make_wg_keys();
        std::string config = "[Interface]\nPrivateKey = " + keys.private_key +
                             "\n[Peer]\nPublicKey = " + plant_keys_.public_key + "\nEndpoint = " + plant_veth_address_ +
                             ":51820\nAllowedIPs = 10.8.0.0/24\n";
        if (auto r = peer_->wg({"set", ifname_, "peer", keys.public_key, "allowed-ips", "10.8.0.3/32"}); !r)
            return std::move(r).error();
        auto ref = WireGuardGo::start(*program_, unique_name("wgr"), config, {"10.8.0.3/24"});
        if (!ref) return std::move(ref).error();
        reference_peer_.emplace(std::move(ref.value()));
    }
    if (auto r = reference_peer_->wg({"set", reference_peer_->ifname(), "peer", plant_keys_.public_key, "endpoint",
                                      endpoint.empty() ? plant_endpoint() : endpoint});
        !r)
        return std::move(r).error();
    StreamFigures figures;
    std::string failure;
    // run_inside() joins its thread before returning, so figures and failure can be filled by
    // reference and read afterwards.
    auto inside = program_->run_inside([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(upload ? kSinkPort : kSourcePort);
        ::inet_pton(AF_INET, kPlantTunnelAddress, &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            failure = std::string("reference connect: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        std::vector<char> chunk(64 * 1024, 0x5a);
        std::size_t total = megabytes * 1000 * 1000;
        auto start = std::chrono::steady_clock::now();
        if (!upload) {
            for (std::size_t got = 0; got < total;) {
                ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (n <= 0) {
                    failure = "reference download ended early";
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            figures.megabytes_per_second = total / figures.seconds / 1e6;
            ::close(fd);
            return;
        }
        for (std::size_t sent = 0; sent < total;) {
            // The last piece is cut to fit: 1000000 bytes go as 15 full chunks of 65536 and one of
            // 16960, if each send takes all it is given. MSG_NOSIGNAL turns a broken connection
            // into an error, not a SIGPIPE.
            ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                failure = std::string("reference send: ") + std::strerror(errno);
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // The sink closes once it has read to the end, so waiting for that counts bytes still
        // buffered or in flight in the time, not just those handed to send.
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {}
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.megabytes_per_second = total / figures.seconds / 1e6;
        ::close(fd);
    });
    if (!inside) return std::move(inside).error();
    if (!failure.empty()) return ErrorChain(failure);
    return figures;
}

Result<void> TunnelBed::serve(const std::vector<std::string>& argv) {
    auto p = Process::start(plant_->exec_argv(argv));
    if (!p) return std::move(p).error();
    // Kept in servers_, the process runs on until the bed goes; a dropped Process would stop it at
    // once.
    servers_.push_back(std::move(p.value()));
    return success();
}

Result<void> TunnelBed::enter_program_namespace() {
    const std::string path = "/var/run/netns/" + program_->name();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorChain("cannot open " + path);
    // setns moves just the calling thread; threads it creates later inherit the namespace, so this
    // has to come before they start.
    int rc = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (rc != 0) return ErrorChain("cannot enter " + program_->name() + ": " + std::strerror(err));
    return success();
}

std::string TunnelBed::program_config(const std::string& allowed_ips) const {
    return "[Interface]\nPrivateKey = " + program_keys_.private_key +
           "\nAddress = 10.8.0.2/24\n[Peer]\nPublicKey = " + plant_keys_.public_key +
           "\nEndpoint = " + plant_veth_address_ + ":51820\nAllowedIPs = " + allowed_ips + "\n";
}

// Differs from program_config() in its fixed allowed range and in the port: the plant's peer
// listens on 51820, so packets to 51999 do not reach it and no handshake completes.
std::string TunnelBed::silent_peer_config() const {
    return "[Interface]\nPrivateKey = " + program_keys_.private_key +
           "\nAddress = 10.8.0.2/24\n[Peer]\nPublicKey = " + plant_keys_.public_key +
           "\nEndpoint = " + plant_veth_address_ + ":51999\nAllowedIPs = 10.8.0.0/24\n";
}

}  // namespace vtr::testbed
