#include "tunnel/tunnel_task.hpp"

#include <array>
#include <deque>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "netstack/net_stack.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/socket.hpp"
#include "runtime/spawn.hpp"
#include "text/ip_text.hpp"
#include "tunnel/datagram_batch.hpp"
#include "tunnel/socket_readiness.hpp"
#include "tunnel/tunnel_link.hpp"
#include "wireguard/tunnel.hpp"

namespace vtr::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr const char* kNotActive = "Tunnel ist nicht mehr aktiv";
constexpr std::size_t kBufferBytes = 65536;
// Datagrams a system call sends or receives at most, and how many receive
// batches one wake-up takes before the other work of the thread gets a turn.
constexpr std::size_t kBatchDatagrams = 64;
constexpr int kReceiveBatches = 4;
// From this many bytes a wake-up on, the socket is read at the receive
// interval: a stream of data is coming in. When less came in but at least as
// much went out since the last wake-up, a stream is going out and what came
// were its acknowledgements: they are read at the shorter acknowledgement
// interval (taken at the receive interval, they released the sent data in
// bursts that cost a tenth of the upload in bench/tunnel). A trickle either
// way (typing, a keepalive) is read at each arrival.
constexpr std::size_t kPauseBytes = 4096;
// A sent datagram holds at most an IP packet of the interface's MTU plus the
// WireGuard header, tag and padding; handshake messages are smaller.
constexpr std::size_t kSendSlotOverhead = 64;

using link::socket_error_text;

std::string udp_endpoint_text(const udp::endpoint& e) { return link::endpoint_text(e.address(), e.port()); }

uint16_t random_u16() {
    std::array<std::uint8_t, 2> b{};
    platform::random_bytes(b);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// "host:port" or "[v6]:port", as WireGuard writes endpoints; the first
// address the resolver gives.
asio::awaitable<Result<udp::endpoint>> resolve_endpoint(const std::string& text) {
    auto unresolvable = [&](std::string cause) {
        return ErrorChain("VPN-Endpoint '" + text +
                          "' konnte nicht aufgelöst werden (Internetverbindung? Schreibweise?)")
            .caused_by(std::move(cause));
    };
    auto split = text::split_host_port(text);
    if (!split) co_return unresolvable(split.error().text());
    const auto& [host, port] = split.value();

    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unresolvable(ec.message());
    if (results.empty()) co_return err_endpoint_without_address(text);
    co_return results.begin()->endpoint();
}

wireguard::TunnelConfig engine_config(const WgConfig& c) {
    wireguard::TunnelConfig t;
    t.static_private = c.private_key;
    t.peer_public = c.public_key;
    t.preshared_key = c.preshared_key;
    if (c.persistent_keepalive) t.persistent_keepalive = std::chrono::seconds(*c.persistent_keepalive);
    return t;
}

// The tunnel's interface: the first two addresses and the MTU.
netstack::InterfaceConfig interface_config(const WgConfig& c) {
    netstack::InterfaceConfig ic;
    for (std::size_t i = 0; i < c.addresses.size() && i < 2; ++i)
        ic.addresses.push_back({c.addresses[i].addr, c.addresses[i].prefix_len});
    ic.mtu = c.mtu;
    return ic;
}

// One in-process tunnel: the UDP socket to the endpoint, the WireGuard engine
// and this tunnel's interface of the shared TCP/IP stack. Everything runs on
// the stack's strand.
class TunnelTask : public TunnelControl, public std::enable_shared_from_this<TunnelTask> {
public:
    TunnelTask(WgConfig config, TunnelLimits limits, std::shared_ptr<netstack::NetStack> stack,
               platform::UniqueFd socket, std::shared_ptr<SocketReadiness> readiness,
               std::shared_ptr<SharedTunnelStatus> status)
        : config_(std::move(config)),
          limits_(limits),
          stack_(std::move(stack)),
          udp_(std::move(socket)),
          udp_ready_(std::move(readiness)),
          status_(std::move(status)),
          tick_(stack_->strand()),
          handshake_wake_(stack_->strand()),
          next_port_(static_cast<uint16_t>(limits_.first_local_port +
                                           random_u16() % (limits_.last_local_port - limits_.first_local_port))) {}

    Result<void> make_engine() {
        auto engine = wireguard::Tunnel::create(engine_config(config_), clock_, random_);
        if (!engine) return ErrorChain("WireGuard-Tunnel kann nicht gestartet werden").caused_by(engine.error().text());
        engine_ = std::move(engine).value();
        return success();
    }

    // On the strand.
    Result<void> add_interface() {
        auto id = stack_->add_interface(interface_config(config_),
                                        [this](std::span<const std::uint8_t> packet) { output(packet); });
        if (!id) return std::move(id).error();
        iface_ = id.value();
        return success();
    }

    void start() {
        auto self = shared_from_this();
        runtime::spawn_task(stack_->strand(), "Tunnel-Empfang", receive_loop(self));
        runtime::spawn_task(stack_->strand(), "Tunnel-Zeitgeber", timer_loop(self));
    }

    asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(tcp::endpoint target,
                                                                    std::chrono::seconds limit) override {
        auto self = shared_from_this();
        co_await enter(stack_->strand());
        if (stopped_) co_return ErrorChain(kNotActive);
        std::erase_if(links_, [](const std::weak_ptr<LinkState>& w) { return w.expired(); });

        // A port that another connection of the shared stack still holds (in
        // TIME_WAIT, or of another tunnel with the same address) is passed by.
        auto take_port = [this] {
            uint16_t port = next_port_;
            next_port_ =
                next_port_ < limits_.last_local_port ? static_cast<uint16_t>(next_port_ + 1) : limits_.first_local_port;
            return port;
        };
        auto st = std::make_shared<LinkState>(stack_);
        auto id = stack_->connect(iface_, target, netstack::LocalPortChooser(take_port), st->events(st));
        if (!id)
            co_return ErrorChain("TCP-Verbindung zu " + link::endpoint_text(target) +
                                 " nicht möglich: " + id.error().message());
        st->id = id.value();
        links_.push_back(st);

        st->connected.expires_after(limit);
        co_await st->connected.async_wait(asio::bind_executor(stack_->strand(), asio::as_tuple(asio::use_awaitable)));

        auto timed_out = [&] {
            return ErrorChain(link::endpoint_text(target) + " nicht erreichbar (Zeitüberschreitung nach " +
                              std::to_string(limit.count()) +
                              " s). Der Tunnel steht, aber das Gerät antwortet nicht – IP/Port prüfen und ob der "
                              "Dienst läuft.");
        };
        if (!st->outcome) {
            if (stopped_ || st->gone) co_return ErrorChain(kNotActive);
            stack_->abort(st->id);
            st->gone = true;
            co_return timed_out();
        }
        switch (*st->outcome) {
            case netstack::ConnectOutcome::connected: co_return make_tunnel_link(st);
            case netstack::ConnectOutcome::refused:
                co_return ErrorChain(link::endpoint_text(target) +
                                     " nicht erreichbar: Verbindung abgelehnt (Port richtig? Dienst aktiv?)");
            case netstack::ConnectOutcome::failed: break;
        }
        co_return timed_out();
    }

    void shutdown() override {
        asio::post(stack_->strand(), [self = shared_from_this()] { self->stop(); });
    }

    // On the strand: the first handshake initiation.
    void send_initiation() {
        auto r = engine_->format_handshake_initiation(enc_buf_, wireguard::InitiationPacing::RateLimited);
        if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) send_datagram(w->datagram);
    }

    // On the strand: true once the first handshake is done, false when
    // `limit` passed first. The handshake itself ends the wait.
    asio::awaitable<bool> wait_for_handshake(std::chrono::milliseconds limit) {
        if (status_->snapshot().handshake_done) co_return true;
        handshake_wake_.expires_after(limit);
        co_await handshake_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return status_->snapshot().handshake_done;
    }

private:
    // Waits until datagrams have arrived, then takes all of them (in
    // batches) before anyone reads: the stack hands a link a whole burst at
    // once, and the answers leave together. While a stream of data keeps
    // arriving, the socket is read every `receive_interval` rather than at
    // each arrival, so that a wake-up of the thread carries dozens of
    // datagrams instead of two or three; while one is going out, its
    // acknowledgements are read every `ack_interval`, so that a wake-up
    // releases more than the three or four datagrams of one acknowledgement.
    // Everything else is read as it comes.
    static asio::awaitable<void> receive_loop(std::shared_ptr<TunnelTask> self) {
        std::chrono::microseconds pause{0};
        while (!self->stopped_) {
            if (pause.count() > 0) {
                self->receive_pause_.expires_after(pause);
                co_await self->receive_pause_.async_wait(asio::as_tuple(asio::use_awaitable));
            } else {
                auto [ec] = co_await self->udp_ready_->async_wait_readable(asio::as_tuple(asio::use_awaitable));
                if (ec && !self->stopped_) {
                    self->log_->debug("UDP-Empfang: {}", socket_error_text(ec));
                    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                    continue;
                }
            }
            if (self->stopped_) break;
            auto taken = self->receive_all();
            const std::size_t sent = self->sent_bytes_ - std::exchange(self->sent_at_wake_, self->sent_bytes_);
            pause = taken.bytes >= kPauseBytes               ? self->limits_.receive_interval
                    : taken.bytes > 0 && sent >= kPauseBytes ? self->limits_.ack_interval
                                                             : std::chrono::microseconds(0);
            if (taken.more_waiting) {
                // Let the thread's other work have its turn before the rest.
                co_await asio::post(asio::bind_executor(self->stack_->strand(), asio::use_awaitable));
                pause = std::chrono::microseconds(0);
            }
        }
    }

    struct Taken {
        std::size_t bytes = 0;
        bool more_waiting = false;  // every batch came back full
    };

    Taken receive_all() {
        Taken taken;
        for (int batch = 0; batch < kReceiveBatches && !stopped_; ++batch) {
            int n = received_.receive(udp_.get());
            if (n < 0) {
                log_->debug("UDP-Empfang: {}",
                            socket_error_text(boost::system::error_code(-n, boost::system::system_category())));
                break;
            }
            for (int i = 0; i < n && !stopped_; ++i) {
                auto datagram = received_.datagram(i);
                taken.bytes += datagram.size();
                on_datagram(datagram);
            }
            if (n < static_cast<int>(kBatchDatagrams)) break;
            taken.more_waiting = batch + 1 == kReceiveBatches;
        }
        if (!stopped_) stack_->flush_acks();
        flush();
        return taken;
    }

    static asio::awaitable<void> timer_loop(std::shared_ptr<TunnelTask> self) {
        while (!self->stopped_) {
            self->tick();
            self->tick_.expires_after(self->limits_.stats_tick);
            co_await self->tick_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    void on_datagram(std::span<const std::uint8_t> datagram) {
        auto r = engine_->decapsulate(datagram, dec_buf_);
        for (;;) {
            if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) {
                send_datagram(w->datagram);
                r = engine_->flush_queued(dec_buf_);
                continue;
            }
            if (auto* p4 = std::get_if<wireguard::WriteToTunnelV4>(&r)) {
                deliver(p4->packet, asio::ip::address(asio::ip::address_v4(p4->source)));
            } else if (auto* p6 = std::get_if<wireguard::WriteToTunnelV6>(&r)) {
                deliver(p6->packet, asio::ip::address(asio::ip::address_v6(p6->source)));
            } else if (auto* f = std::get_if<wireguard::Failure>(&r)) {
                log_->debug("WireGuard-Paket verworfen: {}", wireguard::error_name(f->error));
            }
            break;
        }
        if (!handshake_seen_ && engine_->stats().time_since_handshake) {
            handshake_seen_ = true;
            log_->info("WireGuard-Handshake erfolgreich");
            {
                std::lock_guard l(status_->mutex);
                status_->value.handshake_done = true;
            }
            handshake_wake_.cancel();
        }
    }

    // Cryptokey routing: only packets whose source lies in AllowedIPs reach
    // the stack (which itself takes only packets for this interface).
    void deliver(std::span<std::uint8_t> packet, const asio::ip::address& source) {
        if (!allowed_ips_contain(config_.allowed_ips, source)) {
            log_->debug("Paket von {} außerhalb der AllowedIPs verworfen", source.to_string());
            return;
        }
        stack_->input(iface_, packet);
    }

    // The stack's output on this interface, encrypted straight into the
    // batch that leaves at the end of this turn.
    void output(std::span<const std::uint8_t> packet) {
        if (stopped_udp_) return;
        if (send_queue_.empty()) {
            auto slot = batch_.next_slot();
            if (slot.empty()) {
                flush();
                slot = batch_.next_slot();
            }
            if (!slot.empty()) {
                auto r = engine_->encapsulate(packet, slot);
                if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) {
                    if (w->datagram.data() == slot.data()) {
                        batch_.commit(w->datagram.size());
                        flush_soon();
                    } else {
                        send_datagram(w->datagram);
                    }
                }
                return;
            }
        }
        auto r = engine_->encapsulate(packet, enc_buf_);
        if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) send_datagram(w->datagram);
    }

    // Never waits: datagrams leave in batches at the end of the strand's
    // turn, and while the socket's send buffer is full they queue up (in
    // order) until the kernel reports room again.
    void send_datagram(std::span<const std::uint8_t> datagram) {
        if (stopped_udp_) return;
        if (send_queue_.empty()) {
            if (batch_.add(datagram)) return flush_soon();
            flush();
            if (send_queue_.empty() && batch_.add(datagram)) return flush_soon();
        }
        queue(datagram);
    }

    void queue(std::span<const std::uint8_t> datagram) {
        if (send_queue_.size() >= limits_.send_queue_datagrams) {
            log_->debug("UDP-Senden fehlgeschlagen: {}", socket_error_text(asio::error::would_block));
            return;
        }
        send_queue_.emplace_back(datagram.begin(), datagram.end());
        wait_until_writable();
    }

    void flush_soon() {
        if (flush_posted_) return;
        flush_posted_ = true;
        asio::post(stack_->strand(), [self = shared_from_this()] {
            self->flush_posted_ = false;
            self->flush();
        });
    }

    // Sends the batch; what a full socket does not take moves to the queue.
    void flush() {
        if (batch_.empty()) return;
        if (stopped_udp_) return batch_.drop_front(batch_.size());
        send_errors_.clear();
        auto outcome = batch_.send(udp_.get(), &send_errors_);
        for (std::size_t i = 0; i < outcome.sent; ++i) sent_bytes_ += batch_.datagram(i).size();
        for (int err : send_errors_)
            log_->debug("UDP-Senden fehlgeschlagen: {}",
                        socket_error_text(boost::system::error_code(err, boost::system::system_category())));
        for (std::size_t i = outcome.sent; i < batch_.size(); ++i) queue(batch_.datagram(i));
        batch_.drop_front(batch_.size());
    }

    static bool is_full(const boost::system::error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }

    void wait_until_writable() {
        if (send_waiting_) return;
        send_waiting_ = true;
        udp_ready_->wait_writable([self = shared_from_this()](boost::system::error_code) {
            self->send_waiting_ = false;
            self->send_queued();
        });
    }

    void send_queued() {
        while (!send_queue_.empty() && !stopped_udp_) {
            const auto& d = send_queue_.front();
            boost::system::error_code ec;
            if (::send(udp_.get(), d.data(), d.size(), MSG_DONTWAIT) < 0)
                ec.assign(errno, boost::system::system_category());
            if (is_full(ec)) return wait_until_writable();
            if (ec) log_->debug("UDP-Senden fehlgeschlagen: {}", socket_error_text(ec));
            sent_bytes_ += d.size();
            send_queue_.pop_front();
        }
        if (stopped_udp_) send_queue_.clear();
    }

    void tick() {
        auto r = engine_->update_timers(enc_buf_);
        if (auto* w = std::get_if<wireguard::WriteToNetwork>(&r)) {
            send_datagram(w->datagram);
        } else if (auto* f = std::get_if<wireguard::Failure>(&r)) {
            if (f->error == wireguard::WireGuardError::ConnectionExpired)
                send_initiation();
            else
                log_->debug("WireGuard-Timer: {}", wireguard::error_name(f->error));
        }
        auto s = engine_->stats();
        std::lock_guard l(status_->mutex);
        status_->value.time_since_handshake = s.time_since_handshake;
        status_->value.tx_bytes = s.tx_bytes;
        status_->value.rx_bytes = s.rx_bytes;
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        for (auto& w : links_)
            if (auto s = w.lock()) s->end();
        links_.clear();
        if (iface_) stack_->remove_interface(iface_);  // the resets still leave through the engine
        flush();
        stopped_udp_ = true;
        udp_ready_->close();
        udp_.reset();
        tick_.cancel();
        handshake_wake_.cancel();
        receive_pause_.cancel();
        send_queue_.clear();
        std::lock_guard l(status_->mutex);
        status_->value.stopped = true;
    }

    WgConfig config_;
    TunnelLimits limits_;
    std::shared_ptr<netstack::NetStack> stack_;
    platform::UniqueFd udp_;  // connected, non-blocking; waited on through udp_ready_ alone
    std::shared_ptr<SocketReadiness> udp_ready_;
    std::shared_ptr<SharedTunnelStatus> status_;
    asio::steady_timer tick_;
    asio::steady_timer handshake_wake_;
    asio::steady_timer receive_pause_{stack_->strand()};
    std::deque<std::vector<std::uint8_t>> send_queue_;
    bool send_waiting_ = false;
    // Bytes handed to the socket so far, and that count at the receive
    // loop's last wake-up.
    std::size_t sent_bytes_ = 0;
    std::size_t sent_at_wake_ = 0;
    bool flush_posted_ = false;
    bool handshake_seen_ = false;  // the status says so; read without its lock
    SendBatch batch_{kBatchDatagrams, config_.mtu + kSendSlotOverhead};
    ReceiveBatch received_{kBatchDatagrams, kBufferBytes};
    std::vector<int> send_errors_;
    wireguard::SystemClock clock_;
    wireguard::SystemRandom random_;
    std::unique_ptr<wireguard::Tunnel> engine_;
    netstack::InterfaceId iface_ = 0;
    uint16_t next_port_;
    std::vector<std::weak_ptr<LinkState>> links_;
    bool stopped_ = false;
    bool stopped_udp_ = false;
    std::vector<std::uint8_t> dec_buf_ = std::vector<std::uint8_t>(kBufferBytes);
    std::vector<std::uint8_t> enc_buf_ = std::vector<std::uint8_t>(kBufferBytes);
    std::shared_ptr<spdlog::logger> log_ = log::get(log::kTunnel);
};

}  // namespace

ErrorChain err_endpoint_without_address(const std::string& endpoint) {
    return ErrorChain("VPN-Endpoint '" + endpoint + "' hat keine Adresse");
}

asio::awaitable<Result<std::shared_ptr<TunnelHandle>>> start_tunnel(WgConfig config, TunnelLimits limits) {
    // The send batch is sized by the MTU: it is checked before anything is made.
    if (auto checked = netstack::check_interface_config(interface_config(config)); !checked)
        co_return std::move(checked).error();
    auto endpoint = co_await resolve_endpoint(config.endpoint);
    if (!endpoint) co_return std::move(endpoint).error();

    auto& io = runtime::network_thread();
    udp::socket socket(io);
    boost::system::error_code ec;
    auto family = endpoint->address().is_v6() ? udp::v6() : udp::v4();
    ec = runtime::open_socket(socket, family);
    if (!ec) socket.bind(udp::endpoint(family, 0), ec);
    if (ec) co_return ErrorChain("UDP-Socket konnte nicht geöffnet werden").caused_by(socket_error_text(ec));
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(limits.socket_buffer_bytes), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(limits.socket_buffer_bytes), ignored);
    socket.connect(endpoint.value(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec)
        co_return ErrorChain("VPN-Endpoint " + udp_endpoint_text(endpoint.value()) + " nicht erreichbar")
            .caused_by(socket_error_text(ec));

    // From here on the descriptor is waited on outside the reactor (see
    // socket_readiness.hpp).
    platform::UniqueFd fd(socket.release(ec));
    auto stack = netstack::NetStack::shared(io.get_executor());
    auto readiness = ec ? Result<std::shared_ptr<SocketReadiness>>(ErrorChain(socket_error_text(ec)))
                        : SocketReadiness::create(stack->strand(), fd.get());
    if (!readiness) co_return std::move(readiness).error().context("UDP-Socket konnte nicht geöffnet werden");
    auto status = std::make_shared<SharedTunnelStatus>();
    auto task =
        std::make_shared<TunnelTask>(config, limits, stack, std::move(fd), std::move(readiness).value(), status);
    if (auto e = task->make_engine(); !e) co_return std::move(e).error();

    co_await enter(stack->strand());
    if (auto e = task->add_interface(); !e) co_return std::move(e).error();
    task->start();
    task->send_initiation();

    // From here on, releasing the handle shuts the task down.
    auto handle = std::make_shared<TunnelHandle>(config, status, task);
    if (co_await task->wait_for_handshake(limits.handshake_wait)) co_return handle;
    co_return ErrorChain(
        "WireGuard-Tunnel kommt nicht hoch: kein Handshake mit " + config.endpoint + " (" +
        udp_endpoint_text(endpoint.value()) + ") innerhalb von " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.handshake_wait).count()) +
        " s. Bitte prüfen: Internetverbindung, Endpoint/Port in der Konfiguration, Schlüssel (PublicKey/PrivateKey) und "
        "ob der Router den Port freigibt.");
}

}  // namespace vtr::tunnel
