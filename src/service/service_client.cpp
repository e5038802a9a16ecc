#include "service/service_client.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "json/json.hpp"
#include "link/device_link.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/tun_device.hpp"
#include "runtime/race.hpp"
#include "runtime/socket.hpp"
#include "runtime/spawn.hpp"
#include "service/msg.hpp"
#include "text/controls.hpp"
#include "text/utf8.hpp"
#include "tunnel/wg_config.hpp"

extern char** environ;

namespace vtr::service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kNoAllowedIps =
    "Die WireGuard-Konfiguration enthält keine AllowedIPs – es gäbe nichts zu routen.";
constexpr const char* kCancelled =
    "Die Administrator-Abfrage wurde abgebrochen. Für „Nur VPN“ sind Administratorrechte nötig.";
constexpr const char* kStartFailed = "VPN-Dienst konnte nicht gestartet werden: ";
constexpr const char* kNoCallBack = "Der VPN-Dienst hat sich nicht gemeldet (Polkit-Abfrage nicht bestätigt?).";
constexpr const char* kUnexpectedConnection = "Unerwartete Verbindung zum VPN-Dienst – abgebrochen.";
constexpr const char* kEndedUnexpectedly = "Der VPN-Dienst wurde unerwartet beendet.";
constexpr const char* kNoAnswer = "Der VPN-Dienst antwortet nicht.";
constexpr const char* kUnexpectedAnswer = "Unerwartete Antwort des VPN-Dienstes: ";
constexpr const char* kServiceEnded = "Der VPN-Dienst wurde beendet.";
constexpr int kExitDismissed = 126;  // pkexec: the dialog was dismissed
constexpr std::size_t kReadChunk = 8192;

using link::socket_error_text;

}  // namespace

// The read side with its line buffer; the socket lives on the strand once the reader runs.
struct ControlReader {
    explicit ControlReader(asio::any_io_executor ex) : strand(asio::make_strand(ex)), socket(strand) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;
    std::string buffer;
    bool aborted = false;
};

namespace {

asio::awaitable<void> read_until_closed(std::shared_ptr<ControlReader> r) {
    char chunk[kReadChunk];
    for (;;) {
        auto [ec, n] = co_await r->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// On the reader's strand: the reader stops, the sending direction is shut,
// and whatever the service still sends is passed over until it closes its
// end, at most `limit`.
asio::awaitable<void> shut_and_wait(std::shared_ptr<ControlReader> r, std::chrono::milliseconds limit) {
    r->aborted = true;
    boost::system::error_code ec;
    r->socket.cancel(ec);
    r->socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await runtime::with_timeout(read_until_closed(r), limit);
}

}  // namespace

class ServiceConnection {
public:
    explicit ServiceConnection(std::shared_ptr<ControlReader> reader) : reader_(std::move(reader)) {}
    ServiceConnection(const ServiceConnection&) = delete;

    // Ends the connection as the destructor does and waits until the service
    // has closed its end, which it does once its adapter and host route are
    // gone (or its process has ended); at most `limit`.
    asio::awaitable<void> close_and_wait(std::chrono::milliseconds limit) {
        // Not cancelled from the caller's side (the wait has its own limit): a
        // cancellation that reaches a co_spawn as it finishes throws past it
        // (runtime/race.hpp says why).
        co_await asio::co_spawn(reader_->strand, shut_and_wait(reader_, limit),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }

    // Aborts the reader and shuts the sending direction; the reader's end
    // releases the socket, which closes the connection.
    ~ServiceConnection() {
        asio::post(reader_->strand, [r = reader_] {
            r->aborted = true;
            boost::system::error_code ec;
            r->socket.cancel(ec);
            r->socket.shutdown(tcp::socket::shutdown_send, ec);
        });
    }

private:
    std::shared_ptr<ControlReader> reader_;
};

namespace {

enum class LineEnd { line, ended, failed, timed_out };
struct LineRead {
    LineEnd kind = LineEnd::failed;
    std::string text;  // the line without LF and a CR before it; for failed: the error text
};

// One line, waiting until `deadline` when there is one. A last line that the
// connection ends without LF still counts as a line.
asio::awaitable<LineRead> read_line(ControlReader& r, std::optional<asio::steady_timer::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    char chunk[kReadChunk];
    for (;;) {
        if (auto lf = r.buffer.find('\n'); lf != std::string::npos) {
            std::string line = r.buffer.substr(0, lf);
            r.buffer.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!text::is_valid_utf8(line)) co_return LineRead{LineEnd::failed, "stream did not contain valid UTF-8"};
            co_return LineRead{LineEnd::line, std::move(line)};
        }
        boost::system::error_code ec;
        std::size_t n = 0;
        if (deadline) {
            timer.expires_at(*deadline);
            auto got = co_await runtime::race(
                r.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)),
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (got.index() == 1) co_return LineRead{LineEnd::timed_out, {}};
            std::tie(ec, n) = std::get<0>(got);
        } else {
            std::tie(ec, n) =
                co_await r.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        }
        r.buffer.append(chunk, n);
        if (ec == asio::error::eof) {
            if (r.buffer.empty()) co_return LineRead{LineEnd::ended, {}};
            r.buffer += '\n';
            continue;
        }
        if (ec) co_return LineRead{LineEnd::failed, socket_error_text(ec)};
    }
}

bool same_token(const std::string& line, const std::string& token) {
    return line.size() == token.size() && CRYPTO_memcmp(line.data(), token.data(), token.size()) == 0;
}

asio::awaitable<void> reader_task(std::shared_ptr<ControlReader> r, std::shared_ptr<SharedServiceStatus> status) {
    for (;;) {
        auto line = co_await read_line(*r, std::nullopt);
        if (r->aborted) co_return;
        if (line.kind != LineEnd::line) {
            std::lock_guard l(status->mutex);
            status->value.active = false;
            if (!status->value.error) status->value.error = kServiceEnded;
            co_return;
        }
        auto msg = parse_msg_line(line.text);
        if (!msg) continue;
        std::lock_guard l(status->mutex);
        if (auto* s = std::get_if<StatsMsg>(&msg.value())) {
            status->value.handshake_secs_ago = s->handshake_secs_ago;
            status->value.rx_bytes = s->rx_bytes;
            status->value.tx_bytes = s->tx_bytes;
        } else if (auto* e = std::get_if<ErrorMsg>(&msg.value())) {
            status->value.error = text::single_line(e->message);
        }
    }
}

// The launcher process while it runs.
struct Launched {
    pid_t pid = -1;
    int pidfd = -1;     // readable once it has ended
    int error_fd = -1;  // its standard error (pkexec's messages)
};

std::string trimmed(std::string s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.back())) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && space(s[b])) ++b;
    return s.substr(b);
}

Result<Launched> launch(const ServiceLauncher& l, std::uint16_t port, const std::string& token) {
    std::vector<std::string> argv = l.command;
    argv.push_back(l.executable.string());
    for (std::string a : {std::string("--vpn-service"), std::to_string(port), std::string("-")}) argv.push_back(a);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return platform::os_error(errno);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return platform::os_error(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // What the launcher is handed: the token on standard input, its messages
    // on standard error; nothing else of this process.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(err[0]);
        return platform::os_error(rc);
    }
    // The token never stands on a command line: it is the first line of standard input.
    std::string line = token + "\n";
    (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    Launched out;
    out.pid = pid;
    out.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    out.error_fd = err[0];
    return out;
}

// The service's connection, taken into `socket` with close-on-exec.
asio::awaitable<std::tuple<boost::system::error_code>> accept_into(tcp::acceptor& acceptor, tcp::socket& socket) {
    tcp::endpoint peer;
    const asio::any_io_executor ex = socket.get_executor();
    auto [ec, accepted] = co_await runtime::accept_socket(acceptor, ex, peer);
    if (!ec) socket = std::move(accepted);
    co_return std::tuple{ec};
}

// What the launcher said before it ended.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return trimmed(text);
}

// The launcher's end, for the start: 126 is the dismissed dialog.
ErrorChain launcher_ended(pid_t pid, int error_fd) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    std::string said = text::single_line(drain(error_fd));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitDismissed) return ErrorChain(kCancelled);
    if (said.empty())
        said = WIFEXITED(status) ? "Exit-Code " + std::to_string(WEXITSTATUS(status))
                                 : "beendet durch Signal " + std::to_string(WTERMSIG(status));
    return ErrorChain(kStartFailed + said);
}

// Collects the launcher's exit code once it ends, so that it leaves no zombie.
asio::awaitable<void> reap(std::shared_ptr<asio::posix::stream_descriptor> watch, pid_t pid) {
    co_await watch->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

Result<ServiceLauncher> ServiceLauncher::for_this_process() {
    auto exe = platform::own_executable();
    if (!exe) return std::move(exe).error();
    ServiceLauncher l;
    l.executable = exe.value();
    if (::geteuid() == 0) {
        l.service_uid = ::geteuid();
    } else {
        l.command = {"/usr/bin/pkexec"};
        l.service_uid = 0;
    }
    return l;
}

nlohmann::ordered_json write_service_status(const ServiceStatus& s) {
    using nlohmann::ordered_json;
    auto text = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["active"] = s.active;
    j["plantId"] = text(s.plant_id);
    j["plantName"] = text(s.plant_name);
    j["addresses"] = s.addresses;
    j["routes"] = s.routes;
    j["fullTunnel"] = s.full_tunnel;
    j["dns"] = s.dns;
    j["warning"] = text(s.warning);
    j["handshakeSecsAgo"] = s.handshake_secs_ago ? ordered_json(*s.handshake_secs_ago) : ordered_json(nullptr);
    j["rxBytes"] = s.rx_bytes;
    j["txBytes"] = s.tx_bytes;
    j["error"] = text(s.error);
    return j;
}

void drop_service_session(ServiceSession session) {
    auto connection = std::move(session.connection);
    session.status.reset();
    connection.reset();
}

asio::awaitable<Result<ServiceStatus>> service_start(ServiceLock& lock, ServiceStartInput input, ServiceLimits limits,
                                                     ServiceLauncher launcher,
                                                     std::function<void()> after_previous_dropped) {
    auto slot = co_await lock.lock();
    if (*slot) {
        // The new service must not start before the old one is gone: it
        // would find the old one's host route, leave it alone as a route it
        // did not make, and lose it when the old one deletes it.
        auto previous = std::move((*slot)->connection);
        drop_service_session(std::move(**slot));
        slot->reset();
        if (previous) co_await previous->close_and_wait(limits.end_wait);
    }
    if (after_previous_dropped) after_previous_dropped();

    auto config = tunnel::parse_wg_config(input.wg_config);
    if (!config) co_return std::move(config).error();
    if (config->allowed_ips.empty()) co_return ErrorChain(kNoAllowedIps);
    if (auto tun = platform::tun_available(); !tun)
        co_return ErrorChain("/dev/net/tun fehlt (" + tun.error().text() + "). Bitte Vantiro neu installieren.");

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec = runtime::open_socket(acceptor, tcp::v4());
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor.listen(1, ec);
    if (ec) co_return ErrorChain(socket_error_text(ec));
    const std::uint16_t port = acceptor.local_endpoint().port();
    const std::string token = platform::random_hex(32);

    auto launched = launch(launcher, port, token);
    if (!launched) co_return ErrorChain(kStartFailed + launched.error().text());
    const pid_t pid = launched->pid;
    struct ErrorPipe {
        int fd;
        ~ErrorPipe() { ::close(fd); }
    } error_pipe{launched->error_fd};

    // The accept races its limit and the launcher's end: a dismissed dialog answers at once.
    auto reader = std::make_shared<ControlReader>(ex);
    auto exit_watch = std::make_shared<asio::posix::stream_descriptor>(ex);
    if (launched->pidfd >= 0) exit_watch->assign(launched->pidfd);
    asio::steady_timer limit(ex, limits.accept_wait);
    std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code>,
                 std::tuple<boost::system::error_code>>
        first;
    if (exit_watch->is_open()) {
        auto three =
            co_await runtime::race(accept_into(acceptor, reader->socket),
                                   runtime::race(limit.async_wait(asio::as_tuple(asio::use_awaitable)),
                                                 exit_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                                                        asio::as_tuple(asio::use_awaitable))));
        if (three.index() == 0)
            first.emplace<0>(std::get<0>(three));
        else if (std::get<1>(three).index() == 0)
            first.emplace<1>(std::get<0>(std::get<1>(three)));
        else
            first.emplace<2>(std::get<1>(std::get<1>(three)));
    } else {
        auto two = co_await runtime::race(accept_into(acceptor, reader->socket),
                                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (two.index() == 0)
            first.emplace<0>(std::get<0>(two));
        else
            first.emplace<1>(std::get<1>(two));
    }
    acceptor.close(ec);
    if (first.index() == 2) co_return launcher_ended(pid, error_pipe.fd);
    if (exit_watch->is_open()) runtime::spawn_task(ex, "VPN-Dienst-Ende", reap(exit_watch, pid));
    if (first.index() == 1) co_return ErrorChain(kNoCallBack);
    if (auto accept_ec = std::get<0>(std::get<0>(first))) co_return ErrorChain(socket_error_text(accept_ec));

    // Only a service of the expected user may take the token's place.
    auto peer = reader->socket.remote_endpoint(ec);
    if (ec || platform::loopback_socket_owner(peer.port(), port) != launcher.service_uid)
        co_return ErrorChain(kUnexpectedConnection);

    auto token_line = co_await read_line(*reader, asio::steady_timer::clock_type::now() + limits.token_wait);
    if (token_line.kind != LineEnd::line || !same_token(token_line.text, token))
        co_return ErrorChain(kUnexpectedConnection);

    const std::string config_line = write_msg(ConfigMsg{input.wg_config}) + "\n";
    auto [write_ec, written] =
        co_await asio::async_write(reader->socket, asio::buffer(config_line), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return ErrorChain(socket_error_text(write_ec));

    auto answer = co_await read_line(*reader, asio::steady_timer::clock_type::now() + limits.answer_wait);
    switch (answer.kind) {
        case LineEnd::line: break;
        case LineEnd::ended: co_return ErrorChain(kEndedUnexpectedly);
        case LineEnd::timed_out: co_return ErrorChain(kNoAnswer);
        case LineEnd::failed: co_return ErrorChain(answer.text);
    }
    auto msg = parse_msg_line(answer.text);
    if (!msg) co_return std::move(msg).error();
    if (auto* e = std::get_if<ErrorMsg>(&msg.value())) co_return ErrorChain(text::single_line(e->message));
    auto* up = std::get_if<UpMsg>(&msg.value());
    if (!up) co_return ErrorChain(kUnexpectedAnswer + msg_debug(msg.value()));

    auto status = std::make_shared<SharedServiceStatus>();
    ServiceStatus& s = status->value;
    s.active = true;
    s.plant_id = input.plant_id;
    s.plant_name = input.plant_name;
    s.addresses = up->addresses;
    s.routes = up->routes;
    s.full_tunnel = up->full_tunnel;
    s.dns = up->dns;
    if (up->warning) s.warning = text::single_line(*up->warning);
    ServiceStatus copy = s;

    // The reader goes on from what the line buffer already holds beyond the up line.
    runtime::spawn_task(reader->strand, "VPN-Dienst-Leser", reader_task(reader, status));
    slot->emplace(ServiceSession{input.plant_id, status, std::make_shared<ServiceConnection>(reader)});
    co_return copy;
}

asio::awaitable<ServiceStatus> service_info(ServiceLock& lock) {
    auto slot = co_await lock.lock();
    if (!*slot) co_return ServiceStatus{};
    ServiceStatus copy;
    {
        std::lock_guard l((*slot)->status->mutex);
        copy = (*slot)->status->value;
    }
    if (!service_tunnel_up(*(*slot)->status)) {
        drop_service_session(std::move(**slot));
        slot->reset();
    }
    co_return copy;
}

asio::awaitable<void> service_stop(ServiceLock& lock, std::function<void(const std::optional<std::string>&)> with_plant,
                                   std::chrono::milliseconds end_wait) {
    auto slot = co_await lock.lock();
    std::optional<ServiceSession> taken = std::move(*slot);
    slot->reset();
    if (with_plant) with_plant(taken ? std::optional<std::string>(taken->plant_id) : std::nullopt);
    if (!taken) co_return;
    auto connection = std::move(taken->connection);
    drop_service_session(std::move(*taken));
    // A start that follows finds the service's traces gone.
    if (connection) co_await connection->close_and_wait(end_wait);
}

}  // namespace vtr::service
