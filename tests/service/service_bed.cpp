#include "service/service_bed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace vtr::service::test {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<ControlPeer>> ControlPeer::listen() {
    auto peer = std::make_unique<ControlPeer>();
    peer->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (peer->listener_ < 0 || ::bind(peer->listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(peer->listener_, 4) != 0 ||
        ::getsockname(peer->listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return ErrorChain(std::string("control listener: ") + std::strerror(errno));
    peer->port_ = ntohs(sa.sin_port);
    return peer;
}

ControlPeer::~ControlPeer() {
    close_connection();
    if (listener_ >= 0) ::close(listener_);
}

bool ControlPeer::accept(std::chrono::milliseconds limit) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

std::optional<std::string> ControlPeer::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{conn_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
        char chunk[4096];
        ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ControlPeer::ended(std::chrono::milliseconds limit) {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return buffer_.empty() && ::recv(conn_, &c, 1, 0) == 0;
}

bool ControlPeer::send(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(conn_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{conn_, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) < 0) return false;
    }
    return true;
}

void ControlPeer::close_connection() {
    if (conn_ >= 0) ::close(std::exchange(conn_, -1));
}

void ControlPeer::close_listener() {
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
}

std::optional<std::string> ControlPeer::start(const std::string& token, const std::string& wg_config) {
    using namespace std::chrono_literals;
    if (!accept(5s)) return std::nullopt;
    auto first = read_line(5s);
    if (first != token) return std::nullopt;
    if (!send(write_msg(ConfigMsg{wg_config}) + "\n")) return std::nullopt;
    return read_line(15s);
}

ServiceThread::ServiceThread(const std::string& netns, std::uint16_t port, std::string token, ServiceOptions options)
    : thread_([this, netns, port, token = std::move(token), options = std::move(options)] {
          int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
              exit_.set_value(-1);
              return;
          }
          ::close(fd);
          exit_.set_value(run_vpn_service(port, token, options));
      }) {}

ServiceThread::~ServiceThread() {
    if (thread_.joinable()) thread_.join();
}

std::optional<int> ServiceThread::wait(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
}

std::optional<std::string> ServiceBed::missing_requirement() { return testbed::TunnelBed::missing_requirement(); }

Result<std::unique_ptr<ServiceBed>> ServiceBed::create() {
    std::unique_ptr<ServiceBed> bed(new ServiceBed());
    bed->subnet_ = 10 + static_cast<int>(::getpid() % 200);
    const std::string s = std::to_string(bed->subnet_);
    for (auto [slot, prefix] : {std::pair{&bed->plant_, "vsp"}, {&bed->router_, "vsr"}, {&bed->program_, "vsq"}}) {
        auto ns = testbed::NetNamespace::create(testbed::unique_name(prefix));
        if (!ns) return std::move(ns).error();
        slot->emplace(std::move(ns.value()));
    }
    if (auto r = testbed::connect_veth(*bed->program_, "10.78." + s + ".2/24", *bed->router_, "10.78." + s + ".1/24");
        !r)
        return std::move(r).error();
    if (auto r = testbed::connect_veth(*bed->router_, "10.79." + s + ".1/24", *bed->plant_, "10.79." + s + ".2/24"); !r)
        return std::move(r).error();
    for (const auto& step :
         {std::pair{&*bed->router_, std::vector<std::string>{"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
          {&*bed->program_, {"ip", "route", "add", "default", "via", "10.78." + s + ".1"}},
          {&*bed->plant_, {"ip", "route", "add", "default", "via", "10.79." + s + ".1"}}})
        if (auto r = step.first->run_checked(step.second); !r) return std::move(r).error();

    bed->plant_keys_ = testbed::make_wg_keys();
    bed->program_keys_ = testbed::make_wg_keys();
    bed->ifname_ = testbed::unique_name("wgs");
    std::string config = "[Interface]\nPrivateKey = " + bed->plant_keys_.private_key +
                         "\nListenPort = 51820\n[Peer]\nPublicKey = " + bed->program_keys_.public_key +
                         "\nAllowedIPs = 10.8.0.2/32\n";
    auto peer = testbed::WireGuardGo::start(*bed->plant_, bed->ifname_, config, {"10.8.0.1/24"});
    if (!peer) return std::move(peer).error();
    bed->peer_.emplace(std::move(peer.value()));

    for (const auto& argv : {std::vector<std::string>{"socat", "TCP-LISTEN:7,bind=10.8.0.1,fork,reuseaddr", "EXEC:cat"},
                             {"socat", "-u", "TCP-LISTEN:9009,bind=10.8.0.1,fork,reuseaddr", "OPEN:/dev/null"},
                             {"socat", "-U", "TCP-LISTEN:9010,bind=10.8.0.1,fork,reuseaddr", "OPEN:/dev/zero"}}) {
        auto p = testbed::Process::start(bed->plant_->exec_argv(argv));
        if (!p) return std::move(p).error();
        bed->servers_.push_back(std::move(p.value()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return bed;
}

std::string ServiceBed::config(const std::string& allowed_ips, const std::string& dns) const {
    return "[Interface]\nPrivateKey = " + program_keys_.private_key + "\nAddress = 10.8.0.2/24\n" +
           (dns.empty() ? "" : "DNS = " + dns + "\n") + "[Peer]\nPublicKey = " + plant_keys_.public_key +
           "\nEndpoint = " + endpoint_address() + ":51820\nAllowedIPs = " + allowed_ips + "\n";
}

Result<testbed::WireGuardGo> ServiceBed::start_reference_peer() const {
    auto keys = testbed::make_wg_keys();
    if (auto r = peer_->wg({"set", ifname_, "peer", keys.public_key, "allowed-ips", "10.8.0.3/32"}); !r)
        return std::move(r).error();
    std::string config = "[Interface]\nPrivateKey = " + keys.private_key +
                         "\n[Peer]\nPublicKey = " + plant_keys_.public_key + "\nEndpoint = " + endpoint_address() +
                         ":51820\nAllowedIPs = 10.8.0.0/24\n";
    return testbed::WireGuardGo::start(*program_, testbed::unique_name("wgr"), config, {"10.8.0.3/24"});
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ServiceBed::peer_transfer() const {
    auto out = plant_->run({"wg", "show", ifname_, "transfer"});
    std::istringstream in(out.output);
    std::string key;
    std::uint64_t rx, tx;
    while (in >> key >> rx >> tx)
        if (key == program_keys_.public_key) return std::pair{rx, tx};
    return std::nullopt;
}

}  // namespace vtr::service::test
