#include "service/vpn_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/rtnetlink.hpp"
#include "platform/tun_device.hpp"
#include "platform/unique_fd.hpp"
#include "service/data_path.hpp"
#include "service/service_session.hpp"
#include "text/ip_text.hpp"
#include "tunnel/tunnel_task.hpp"

namespace vtr::service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNoAllowedIps =
    "Die WireGuard-Konfiguration enthält keine AllowedIPs – es gäbe nichts zu routen.";
constexpr std::size_t kReadChunk = 8192;
// Reports waiting for a program that does not read; one that does not fit
// is left out, the next carries the same counters.
constexpr std::size_t kControlQueueLimit = 64 * 1024;
// For the last message after the loop, when the data path no longer runs.
constexpr std::chrono::milliseconds kFinalWriteLimit{2000};
// The program's end of the connection shows in the socket table once the
// kernel has taken the handshake's last segment, at most a moment after connect.
constexpr int kOwnerLookups = 200;
constexpr std::chrono::milliseconds kOwnerLookupPause{5};

// The host route this service created; deleted when the owner goes, whatever the way out.
class HostRoute {
public:
    HostRoute() = default;
    HostRoute(const HostRoute&) = delete;
    ~HostRoute() {
        if (route_) platform::delete_route(*route_);
    }
    void keep(platform::RouteEntry route) { route_ = std::move(route); }
    void remove() {
        // The exchange empties the slot before the delete, so the destructor does not delete the
        // route a second time.
        if (route_) platform::delete_route(*std::exchange(route_, std::nullopt));
    }

private:
    std::optional<platform::RouteEntry> route_;
};

// The control connection's reading side: whole lines out of what arrived.
// Each byte is searched for LF once, however long its line.
class LineReader {
public:
    // Borrows the descriptor; the Fd that owns it must outlive the reader.
    explicit LineReader(int fd) : fd_(fd) {}

    // Blocks until a line, end of stream or the stop descriptor; the line
    // keeps its LF. None on end of stream before any byte, a read failure or stop.
    std::optional<std::string> read_line_blocking(int stop_fd) {
        for (;;) {
            if (auto line = take_line()) return line;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (stop_fd >= 0 && fds[1].revents) return std::nullopt;
            Fill f = fill();
            if (f == Fill::ended) {
                if (begin_ == buffer_.size()) return std::nullopt;
                std::string rest = buffer_.substr(begin_);
                buffer_.clear();
                begin_ = scanned_ = 0;
                return rest;
            }
            if (f == Fill::failed) return std::nullopt;
        }
    }

    enum class Fill { data, nothing, ended, failed };
    // Reads what is there without waiting.
    Fill fill() {
        char chunk[kReadChunk];
        // The socket itself is blocking; the flag makes this one read return at once.
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return Fill::data;
        }
        if (n == 0) return Fill::ended;
        // None of these ends the connection, so the caller simply polls again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Fill::nothing;
        return Fill::failed;
    }

    std::optional<std::string> take_line() {
        auto lf = buffer_.find('\n', scanned_);
        if (lf == std::string::npos) {
            // What was taken goes now, so that the rest moves once.
            buffer_.erase(0, begin_);
            begin_ = 0;
            scanned_ = buffer_.size();
            return std::nullopt;
        }
        std::string line = buffer_.substr(begin_, lf + 1 - begin_);
        begin_ = scanned_ = lf + 1;
        return line;
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t begin_ = 0;    // the first byte not yet taken
    std::size_t scanned_ = 0;  // the bytes from begin_ to here hold no LF
};

// The control connection's writing side in the running phase: whole lines
// queued and written as the socket takes them, so that a program that stops
// reading never blocks the data path.
class ControlWriter {
public:
    explicit ControlWriter(int fd) : fd_(fd) {}

    bool pending() const { return sent_ < queue_.size(); }

    // Queues a report and writes what the socket takes; a report that does
    // not fit is left out. False when the connection failed.
    bool report(const Msg& msg) {
        std::string line = write_msg(msg) + "\n";
        if (queue_.size() - sent_ + line.size() <= kControlQueueLimit) queue_ += line;
        return flush();
    }

    // Writes what the socket takes now. False when the connection failed.
    bool flush() {
        while (pending()) {
            ssize_t n = ::send(fd_, queue_.data() + sent_, queue_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) return false;
            sent_ += static_cast<std::size_t>(n);
        }
        if (!pending()) {
            queue_.clear();
            sent_ = 0;
        } else if (sent_ >= kControlQueueLimit) {
            queue_.erase(0, sent_);
            sent_ = 0;
        }
        return true;
    }

    // The queue and then `msg`, waiting at most `limit` in all; false when
    // it did not all go.
    bool finish(const Msg& msg, std::chrono::milliseconds limit) {
        queue_ += write_msg(msg) + "\n";
        for (auto end = Clock::now() + limit;;) {
            if (!flush()) return false;
            if (!pending()) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLOUT, 0};
            if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) return false;
        }
    }

private:
    int fd_;
    std::string queue_;
    std::size_t sent_ = 0;
};

// Sends one message as one LF-ended line and blocks until all of it is handed over; false means
// the connection can no longer be used.
bool send_msg(int fd, const Msg& msg) {
    std::string line = write_msg(msg);
    line.reserve(line.size() + 1);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to 127.0.0.1:port; -1 when that fails.
int connect_control(std::uint16_t port) {
    if (port == 0) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

// The owner of the program's end of this connection: the accepted socket,
// which the program keeps, unlike its listener, which it closes as soon as
// accept returns.
std::optional<uid_t> program_side_owner(int control) {
    sockaddr_in own{}, program{};
    socklen_t own_len = sizeof own, program_len = sizeof program;
    if (::getsockname(control, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
        ::getpeername(control, reinterpret_cast<sockaddr*>(&program), &program_len) != 0)
        return std::nullopt;
    for (int i = 0; i < kOwnerLookups; ++i) {
        if (auto owner = platform::loopback_socket_owner(ntohs(program.sin_port), ntohs(own.sin_port))) return owner;
        std::this_thread::sleep_for(kOwnerLookupPause);
    }
    return std::nullopt;
}

// pkexec puts the caller's uid in PKEXEC_UID, while getuid would give root there. A malformed
// value yields none and does not fall back to getuid, so the start is refused.
std::optional<uid_t> requesting_uid() {
    if (const char* v = std::getenv("PKEXEC_UID")) {
        auto uid = text::parse_u64(v);
        // The range check comes before the cast: 4294967296 would otherwise be cut down to 0,
        // which is root.
        if (!uid || uid.value() > static_cast<uid_t>(-1)) return std::nullopt;
        return static_cast<uid_t>(uid.value());
    }
    return ::getuid();
}

// "host:port" or "[v6]:port", as WireGuard writes endpoints: every address the resolver gives.
Result<std::vector<asio::ip::udp::endpoint>> resolve_endpoint(const std::string& text) {
    auto unresolvable = [&](std::string cause) {
        return ErrorChain("VPN-Endpoint '" + text + "' konnte nicht aufgelöst werden").caused_by(std::move(cause));
    };
    auto split = text::split_host_port(text);
    if (!split) return unresolvable(split.error().text());
    const auto& [host, port] = split.value();
    addrinfo hints{};
    // With one socket type asked for, the resolver does not repeat each address for stream and raw
    // sockets.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would not tell it.
    if (rc != 0) return unresolvable(rc == EAI_SYSTEM ? platform::os_error_text(errno) : ::gai_strerror(rc));
    std::vector<asio::ip::udp::endpoint> out;
    for (auto* a = found; a; a = a->ai_next) {
        asio::ip::udp::endpoint e;
        if (a->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        // Copying the bytes does not set the endpoint's length, so resize has to follow.
        e.resize(a->ai_addrlen);
        out.push_back(e);
    }
    ::freeaddrinfo(found);
    return out;
}

std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) out.push_back(network_text(n));
    return out;
}

enum class LoopEnd { ended, adapter_lost };

// The running phase: the data path and the control connection until one of them ends it.
LoopEnd run_loop(ControlWriter& writer, LineReader& reader, DataPath& path, int control,
                 const ServiceOptions& options) {
    auto next_stats = Clock::now() + options.stats_interval;
    auto next_tick = Clock::now() + options.timer_tick;
    auto report = [&] {
        next_stats = Clock::now() + options.stats_interval;
        return writer.report(path.stats());
    };
    // Lines that came together with the config.
    while (auto line = reader.take_line()) {
        if (is_stop_line(*line)) return LoopEnd::ended;
        if (!report()) return LoopEnd::ended;
    }
    constexpr short kGone = POLLERR | POLLHUP | POLLNVAL;
    for (;;) {
        auto now = Clock::now();
        auto wake = std::min(next_stats, next_tick);
        int timeout =
            wake <= now
                ? 0
                : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
        // While datagrams wait for room in the socket, the TUN device waits too.
        bool backlogged = path.backlogged();
        pollfd fds[4] = {{control, static_cast<short>(POLLIN | (writer.pending() ? POLLOUT : 0)), 0},
                         {backlogged ? -1 : path.tun_fd(), POLLIN, 0},
                         {path.udp_fd(), static_cast<short>(POLLIN | (backlogged ? POLLOUT : 0)), 0},
                         {options.stop_fd, POLLIN, 0}};
        if (::poll(fds, 4, timeout) < 0 && errno != EINTR) return LoopEnd::ended;
        if (fds[3].revents) return LoopEnd::ended;
        // The device reports an error once it is unregistered: deleted from outside.
        if (fds[1].revents & kGone) return LoopEnd::adapter_lost;
        if (fds[2].revents & POLLERR) path.on_udp_error();
        if (fds[2].revents & POLLOUT) path.on_udp_writable();
        if (fds[2].revents & POLLIN) path.on_udp_readable();
        if (fds[1].revents & POLLIN) path.on_tun_readable();
        if ((fds[0].revents & POLLOUT) && !writer.flush()) return LoopEnd::ended;
        if (fds[0].revents & (POLLIN | kGone)) {
            auto fill = reader.fill();
            if (fill == LineReader::Fill::ended || fill == LineReader::Fill::failed) return LoopEnd::ended;
            while (auto line = reader.take_line()) {
                if (is_stop_line(*line)) return LoopEnd::ended;
                if (!report()) return LoopEnd::ended;
            }
        }
        now = Clock::now();
        if (now >= next_tick) {
            path.tick();
            next_tick = now + options.timer_tick;
        }
        if (now >= next_stats && !report()) return LoopEnd::ended;
    }
}

// The set-up after a valid config, and what it made.
struct Setup {
    // Held by reference, so the options must outlive the set-up.
    const ServiceOptions& options;

    // Owners in the order they come to exist; they go in reverse.
    HostRoute host_route;
    std::optional<platform::TunDevice> adapter;
    // Declared after the adapter because it works on the adapter's descriptor and must go before
    // it.
    std::unique_ptr<DataPath> path;

    // The up message, or the error text for the program; afterwards run_loop takes over.
    Result<UpMsg> bring_up(const std::string& wg_text) {
        auto config = tunnel::parse_wg_config(wg_text);
        if (!config) return std::move(config).error();
        const tunnel::WgConfig& c = config.value();
        if (c.allowed_ips.empty()) return ErrorChain(kNoAllowedIps);

        auto resolved = resolve_endpoint(c.endpoint);
        if (!resolved) return std::move(resolved).error();
        if (resolved->empty()) return tunnel::err_endpoint_without_address(c.endpoint);
        const auto endpoint = resolved->front();

        bool full_tunnel = false;
        for (const auto& n : c.allowed_ips) full_tunnel = full_tunnel || n.prefix_len == 0;

        // Checked in this order so that the first bad network is the one reported.
        if (auto allowed = collect_networks(c.allowed_ips); !allowed) return std::move(allowed).error();
        auto routes = collect_networks(split_default_routes(c.allowed_ips));
        if (!routes) return std::move(routes).error();
        auto addresses = collect_networks(c.addresses);
        if (!addresses) return std::move(addresses).error();

        // Before any adapter route: otherwise the tunnel would carry its own datagrams.
        if (full_tunnel || routes_contain(routes.value(), endpoint.address())) {
            auto route = add_endpoint_route(endpoint.address());
            if (!route) return std::move(route).error();
            if (route.value()) host_route.keep(*route.value());
        }

        if (auto tun = platform::tun_available(); !tun)
            return std::move(tun).error().context("/dev/net/tun konnte nicht geöffnet werden");
        auto tun = platform::TunDevice::create(options.adapter_name);
        if (!tun) return std::move(tun).error().context("WireGuard-Adapter konnte nicht angelegt werden");
        adapter.emplace(std::move(tun.value()));

        auto made = DataPath::create(c, adapter->fd());
        if (!made) return ErrorChain("WireGuard-Konfiguration abgelehnt: " + made.error().text());
        path = std::move(made.value());

        // Linux takes no routes on a link that is down: addresses and MTU, up, then routes.
        // Always 1420: the configuration's MTU line is for the in-process tunnel.
        if (auto r = apply_addresses(adapter->index(), addresses.value(), kAdapterMtu); !r)
            return std::move(r).error().context("Adresse/Routen konnten nicht gesetzt werden");
        if (auto r = bring_link_up(adapter->index()); !r)
            return std::move(r).error().context("WireGuard-Adapter startet nicht");
        if (auto r = path->start(endpoint); !r) return std::move(r).error().context("WireGuard-Adapter startet nicht");
        if (auto r = apply_routes(adapter->index(), routes.value()); !r)
            return std::move(r).error().context("Adresse/Routen konnten nicht gesetzt werden");

        UpMsg up;
        up.addresses = texts(addresses.value());
        up.routes = texts(routes.value());
        up.full_tunnel = full_tunnel;
        if (full_tunnel && !c.dns.empty()) {
            if (auto r = set_dns_servers(options.dns, adapter->index(), c.dns); r) {
                for (const auto& s : c.dns) up.dns.push_back(s.to_string());
            } else {
                up.warning = "DNS-Server aus der Konfiguration konnten nicht gesetzt werden: " + r.error().text();
            }
        }
        return up;
    }
};

// Global because a signal handler gets no context of its own.
int stop_pipe_write = -1;

// Only write is called, as it is allowed in a signal handler. errno is restored because the
// interrupted code may be about to test it, as the poll loops do.
void on_stop_signal(int) {
    int saved = errno;
    char b = 1;
    (void)!::write(stop_pipe_write, &b, 1);
    errno = saved;
}

}  // namespace

int run_vpn_service(std::uint16_t port, const std::string& token, const ServiceOptions& options) {
    platform::UniqueFd control(connect_control(port));
    if (!control.valid()) return 2;

    // The token goes only to a program of the user who asked for this service.
    auto expected = options.listener_owner ? options.listener_owner : requesting_uid();
    auto owner = program_side_owner(control.get());
    if (!expected || !owner || *owner != *expected) return 2;

    std::string token_line = token + "\n";
    if (::send(control.get(), token_line.data(), token_line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(token_line.size()))
        return 2;

    LineReader reader(control.get());
    auto first = reader.read_line_blocking(options.stop_fd);
    if (!first) return 2;
    auto msg = parse_msg_line(*first);
    if (!msg) return 2;
    auto* config = std::get_if<ConfigMsg>(&msg.value());
    if (!config) return 2;

    Setup setup{options, {}, {}, {}};
    auto release = [&] {
        // Reverse order of creation.
        setup.path.reset();
        setup.adapter.reset();
        setup.host_route.remove();
    };
    auto up = setup.bring_up(config->wg_config);
    if (!up) {
        release();
        send_msg(control.get(), ErrorMsg{up.error().text()});
        return 1;
    }
    if (!send_msg(control.get(), up.value())) return 0;
    ControlWriter writer(control.get());
    if (run_loop(writer, reader, *setup.path, control.get(), options) == LoopEnd::adapter_lost) {
        release();
        writer.finish(
            ErrorMsg{"Der VPN-Adapter „" + options.adapter_name + "“ wurde entfernt – die VPN-Verbindung ist beendet."},
            kFinalWriteLimit);
        return 1;
    }
    return 0;
}

int vpn_service_main(std::uint16_t port, const std::string& token) {
    ::signal(SIGPIPE, SIG_IGN);
    // Standard error only: the launcher's pipe, or the terminal of whoever runs the service by hand.
    log::install_stderr("info", "never");
    std::string secret = token;
    if (token == "-") {
        std::getline(std::cin, secret);
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    }
    int pipe_fds[2];
    ServiceOptions options;
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        stop_pipe_write = pipe_fds[1];
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
        options.stop_fd = pipe_fds[0];
    }
    return run_vpn_service(port, secret, options);
}

}  // namespace vtr::service
