#include "netstack/net_stack.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "netstack/lwip_glue.h"
#include "netstack/lwip_port/arch/cc.h"
#include "netstack/lwip_port/core_check.h"

namespace vtr::netstack {

namespace asio = boost::asio;

struct NetStack::Interface {
    InterfaceId id = 0;
    vtr_glue_netif* netif = nullptr;
    PacketOutput output;
};

struct NetStack::Connection {
    ConnectionId id = 0;
    InterfaceId interface = 0;
    vtr_glue_tcp* pcb = nullptr;  // null once lwIP or we let go of it
    ConnectionEvents events;
    bool established = false;
    bool write_shut = false;
    bool gone = false;  // closed, aborted or ended: no event any more
    bool scheduled = false;
    bool want_writable = false;
    std::optional<ConnectOutcome> outcome_due;
    bool fin_due = false;
    bool writable_due = false;
    std::optional<ConnectionEnd> end_due;
    std::vector<std::uint8_t> rx;  // received, not yet handed to on_receive
    std::vector<std::uint8_t> rx_spare;
    std::size_t unconsumed = 0;  // received and not yet given back with consume()
};

namespace {

std::mutex shared_mutex;
std::weak_ptr<NetStack> shared_stack;
std::atomic<const NetStack*> living{nullptr};
// Set while the stack is built or torn down: lwIP may be used off the strand
// then, because nothing else can reach it.
thread_local bool exclusive = false;

struct ExclusiveScope {
    ExclusiveScope() { exclusive = true; }
    ~ExclusiveScope() { exclusive = false; }
    ExclusiveScope(const ExclusiveScope&) = delete;
    ExclusiveScope& operator=(const ExclusiveScope&) = delete;
};

vtr_glue_addr glue_address(const asio::ip::address& address, std::uint8_t prefix_len) {
    vtr_glue_addr out{};
    out.prefix_len = prefix_len;
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes);
    } else {
        out.is_v6 = 1;
        auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes);
    }
    return out;
}

bool is_unicast(const asio::ip::address& address) {
    if (address.is_unspecified() || address.is_multicast()) {
        return false;
    }
    return !(address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast());
}

}  // namespace

Result<void> check_interface_config(const InterfaceConfig& config) {
    bool has_v6 = false;
    for (const auto& a : config.addresses) {
        if (!is_unicast(a.address)) {
            return ErrorChain("Die Adresse " + a.address.to_string() +
                              " kann keine Adresse der Tunnel-Schnittstelle sein (keine Unicast-Adresse)");
        }
        if (a.prefix_len > (a.address.is_v4() ? 32 : 128)) {
            return ErrorChain("Die Präfixlänge /" + std::to_string(a.prefix_len) + " passt nicht zur Adresse " +
                              a.address.to_string());
        }
        has_v6 = has_v6 || a.address.is_v6();
    }
    if (config.mtu < 576 || config.mtu > 65535) {
        return ErrorChain("MTU " + std::to_string(config.mtu) + " wird nicht unterstützt: erlaubt sind 576 bis 65535");
    }
    if (has_v6 && config.mtu < 1280) {
        return ErrorChain("MTU " + std::to_string(config.mtu) +
                          " wird nicht unterstützt: mit einer IPv6-Adresse sind 1280 bis 65535 erlaubt");
    }
    return success();
}

// lwIP's callbacks land here, inside lwIP: they only record what happened and
// schedule its delivery.
struct GlueCallbacks {
    using Connection = NetStack::Connection;

    static NetStack& stack() { return *const_cast<NetStack*>(living.load()); }

    static int may_use_lwip() {
        const NetStack* s = living.load();
        return exclusive || (s != nullptr && s->strand_.running_in_this_thread()) ? 1 : 0;
    }

    static void output(void* ctx, const std::uint8_t* packet, std::size_t len) {
        auto* i = static_cast<NetStack::Interface*>(ctx);
        if (i->output) {
            i->output(std::span<const std::uint8_t>(packet, len));
        }
    }

    static void connected(void* ctx) {
        auto* c = static_cast<Connection*>(ctx);
        c->established = true;
        c->outcome_due = ConnectOutcome::connected;
        if (c->write_shut && vtr_glue_tcp_shutdown_write(c->pcb) != 0) {
            c->pcb = nullptr;
        }
        stack().schedule(*c);
    }

    static void received(void* ctx, const std::uint8_t* data, std::size_t len) {
        auto* c = static_cast<Connection*>(ctx);
        c->rx.insert(c->rx.end(), data, data + len);
        c->unconsumed += len;
        stack().schedule(*c);
    }

    static void peer_finished(void* ctx, int both_done) {
        auto* c = static_cast<Connection*>(ctx);
        c->fin_due = true;
        if (both_done != 0) {
            c->pcb = nullptr;
        }
        stack().schedule(*c);
    }

    static void sent(void* ctx, std::size_t) {
        auto* c = static_cast<Connection*>(ctx);
        if (c->want_writable) {
            c->want_writable = false;
            c->writable_due = true;
            stack().schedule(*c);
        }
    }

    static void ended(void* ctx, int why) {
        auto* c = static_cast<Connection*>(ctx);
        c->pcb = nullptr;
        if (!c->established) {
            c->outcome_due = why == VTR_GLUE_END_RESET ? ConnectOutcome::refused : ConnectOutcome::failed;
        } else if (why != VTR_GLUE_END_CLOSED) {
            c->end_due = why == VTR_GLUE_END_RESET ? ConnectionEnd::reset : ConnectionEnd::failed;
        }
        stack().schedule(*c);
    }
};

std::shared_ptr<NetStack> NetStack::shared(const asio::any_io_executor& executor) {
    std::lock_guard lock(shared_mutex);
    if (auto s = shared_stack.lock()) {
        return s;
    }
    std::shared_ptr<NetStack> s(new NetStack(executor));
    shared_stack = s;
    return s;
}

NetStack::NetStack(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {
    ExclusiveScope scope;
    living.store(this);
    static const vtr_glue_callbacks callbacks{
        GlueCallbacks::output,        GlueCallbacks::connected, GlueCallbacks::received,
        GlueCallbacks::peer_finished, GlueCallbacks::sent,      GlueCallbacks::ended,
    };
    vtr_glue_init(&callbacks);
    vtr_lwip_set_core_check(GlueCallbacks::may_use_lwip);
}

NetStack::~NetStack() {
    // A stack that shared() starts meanwhile must not use lwIP before this
    // one has let go of it.
    std::lock_guard lock(shared_mutex);
    ExclusiveScope scope;
    timer_.cancel();
    for (auto& [id, c] : connections_) {
        if (c->pcb != nullptr) {
            vtr_glue_tcp_abort(c->pcb);
        }
    }
    connections_.clear();
    for (auto& [id, i] : interfaces_) {
        i->output = nullptr;  // whoever fed it may be gone already
        vtr_glue_netif_remove(i->netif);
    }
    interfaces_.clear();
    living.store(nullptr);
}

void NetStack::require_strand() const {
    if (!strand_.running_in_this_thread()) {
        vtr_lwip_assert_failed("network stack called outside its strand", __FILE__, __LINE__);
    }
}

void NetStack::arm_timer() {
    if (timer_armed_ || interfaces_.empty()) {
        return;
    }
    std::uint32_t due_in = vtr_glue_run_timers();
    timer_armed_ = true;
    timer_due_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<std::uint32_t>(due_in, 1, 1000));
    timer_.expires_at(timer_due_);
    timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code) {
        if (auto self = weak.lock()) {
            self->timer_armed_ = false;
            self->arm_timer();
        }
    }));
}

// lwIP adds timers of its own as connections come and go (its TCP timer
// runs only while there are connections): when one is due before the wake-up
// already set, the wake-up moves forward.
void NetStack::timers_changed() {
    if (!timer_armed_) return arm_timer();
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(vtr_glue_timers_due_in());
    if (due < timer_due_) {
        timer_due_ = due;
        timer_.cancel();  // the handler runs what is due and sets the next wake-up
    }
}

Result<InterfaceId> NetStack::add_interface(const InterfaceConfig& config, PacketOutput output) {
    require_strand();
    if (auto checked = check_interface_config(config); !checked) {
        return std::move(checked).error();
    }
    std::optional<vtr_glue_addr> v4;
    std::vector<vtr_glue_addr> v6;
    for (const auto& a : config.addresses) {
        if (a.address.is_v4()) {
            if (!v4) {
                v4 = glue_address(a.address, a.prefix_len);
            }
        } else if (v6.size() < 3) {
            v6.push_back(glue_address(a.address, a.prefix_len));
        }
    }
    auto i = std::make_unique<Interface>();
    i->id = next_interface_;
    i->output = std::move(output);
    i->netif =
        vtr_glue_netif_add(v4 ? &*v4 : nullptr, v6.data(), v6.size(), static_cast<std::uint16_t>(config.mtu), i.get());
    if (i->netif == nullptr) {
        return ErrorChain("Die Tunnel-Schnittstelle konnte nicht angelegt werden");
    }
    ++next_interface_;
    InterfaceId id = i->id;
    interfaces_.emplace(id, std::move(i));
    arm_timer();
    return id;
}

void NetStack::remove_interface(InterfaceId id) {
    require_strand();
    auto it = interfaces_.find(id);
    if (it == interfaces_.end()) {
        return;
    }
    for (auto c = connections_.begin(); c != connections_.end();) {
        if (c->second->interface == id) {
            if (c->second->pcb != nullptr) {
                vtr_glue_tcp_abort(c->second->pcb);
                c->second->pcb = nullptr;
            }
            c->second->gone = true;
            c = connections_.erase(c);
        } else {
            ++c;
        }
    }
    vtr_glue_netif_remove(it->second->netif);
    interfaces_.erase(it);
}

void NetStack::input(InterfaceId id, std::span<const std::uint8_t> packet) {
    require_strand();
    auto it = interfaces_.find(id);
    if (it == interfaces_.end()) {
        return;
    }
    vtr_glue_netif_input(it->second->netif, packet.data(), packet.size());
    timers_changed();
}

void NetStack::flush_acks() {
    require_strand();
    vtr_glue_flush_acks();
}

Result<ConnectionId> NetStack::connect(InterfaceId id, const asio::ip::tcp::endpoint& target, std::uint16_t local_port,
                                       ConnectionEvents events) {
    const LocalPortChooser fixed = [local_port] { return local_port; };
    return start_connection(id, target, fixed, 1, std::move(events));
}

Result<ConnectionId> NetStack::connect(InterfaceId id, const asio::ip::tcp::endpoint& target,
                                       const LocalPortChooser& local_port, ConnectionEvents events) {
    return start_connection(id, target, local_port, vtr_glue_max_connections(), std::move(events));
}

Result<ConnectionId> NetStack::start_connection(InterfaceId id, const asio::ip::tcp::endpoint& target,
                                                const LocalPortChooser& local_port, std::size_t tries,
                                                ConnectionEvents events) {
    require_strand();
    auto it = interfaces_.find(id);
    if (it == interfaces_.end()) {
        return ErrorChain("InvalidState");
    }
    auto c = std::make_unique<Connection>();
    c->id = next_connection_;
    c->interface = id;
    c->events = std::move(events);
    vtr_glue_addr remote = glue_address(target.address(), 0);
    int refusal = 0;
    for (std::size_t i = 0; i < tries; ++i) {
        c->pcb = vtr_glue_tcp_connect(it->second->netif, &remote, target.port(), local_port(), c.get(), &refusal);
        if (c->pcb != nullptr || refusal != VTR_GLUE_CONNECT_PORT_IN_USE) {
            break;
        }
    }
    if (c->pcb == nullptr) {
        return ErrorChain(refusal == VTR_GLUE_CONNECT_UNADDRESSABLE ? "Unaddressable" : "InvalidState");
    }
    ++next_connection_;
    ConnectionId cid = c->id;
    connections_.emplace(cid, std::move(c));
    timers_changed();
    return cid;
}

NetStack::Connection* NetStack::find(ConnectionId id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

std::size_t NetStack::send(ConnectionId id, std::span<const std::uint8_t> bytes) {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr || c->pcb == nullptr || !c->established || c->write_shut || bytes.empty()) {
        return 0;
    }
    std::size_t taken = vtr_glue_tcp_write(c->pcb, bytes.data(), bytes.size());
    if (taken < bytes.size()) {
        c->want_writable = true;
    }
    return taken;
}

std::size_t NetStack::send_space(ConnectionId id) const {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr || c->pcb == nullptr || !c->established || c->write_shut) {
        return 0;
    }
    std::size_t space = vtr_glue_tcp_send_space(c->pcb);
    if (space == 0) {
        c->want_writable = true;
    }
    return space;
}

void NetStack::consume(ConnectionId id, std::size_t bytes) {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr) {
        return;
    }
    bytes = std::min(bytes, c->unconsumed);
    c->unconsumed -= bytes;
    if (c->pcb != nullptr && bytes > 0) {
        vtr_glue_tcp_recved(c->pcb, bytes);
    }
}

void NetStack::shutdown_write(ConnectionId id) {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr || c->write_shut) {
        return;
    }
    c->write_shut = true;
    if (c->pcb != nullptr && c->established && vtr_glue_tcp_shutdown_write(c->pcb) != 0) {
        c->pcb = nullptr;
    }
}

void NetStack::release(Connection& c) {
    c.gone = true;
    ConnectionId id = c.id;  // the key must outlive the erased record
    connections_.erase(id);
}

void NetStack::close(ConnectionId id) {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr) {
        return;
    }
    if (c->pcb != nullptr) {
        vtr_glue_tcp_close(c->pcb, c->unconsumed);
        c->pcb = nullptr;
    }
    release(*c);
}

void NetStack::abort(ConnectionId id) {
    require_strand();
    Connection* c = find(id);
    if (c == nullptr) {
        return;
    }
    if (c->pcb != nullptr) {
        vtr_glue_tcp_abort(c->pcb);
        c->pcb = nullptr;
    }
    release(*c);
}

void NetStack::schedule(Connection& c) {
    if (c.scheduled) {
        return;
    }
    c.scheduled = true;
    asio::post(strand_, [weak = weak_from_this(), id = c.id] {
        if (auto self = weak.lock()) {
            self->deliver(id);
        }
    });
}

// Hands a connection's recorded events to its owner, in the order they
// happened. The owner may close or abort the connection from any event, so
// the record is held here and checked after every call.
void NetStack::deliver(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    Connection* c = it->second.get();
    c->scheduled = false;
    ConnectionEvents& ev = c->events;

    if (c->outcome_due) {
        ConnectOutcome outcome = *c->outcome_due;
        c->outcome_due.reset();
        if (outcome != ConnectOutcome::connected) {
            auto on_connect = std::move(ev.on_connect);
            release(*c);
            if (on_connect) {
                on_connect(outcome);
            }
            return;
        }
        if (ev.on_connect) {
            auto on_connect = std::move(ev.on_connect);
            on_connect(outcome);
            if (find(id) != c) {
                return;
            }
        }
    }
    if (!c->rx.empty()) {
        std::vector<std::uint8_t> bytes;
        bytes.swap(c->rx_spare);
        bytes.swap(c->rx);
        if (ev.on_receive) {
            // The handler may end the connection; keep it callable meanwhile.
            auto on_receive = ev.on_receive;
            on_receive(std::span<const std::uint8_t>(bytes));
            if (find(id) != c) {
                return;
            }
        }
        bytes.clear();
        c->rx_spare.swap(bytes);
    }
    if (c->fin_due) {
        c->fin_due = false;
        if (ev.on_peer_finished) {
            auto on_peer_finished = std::move(ev.on_peer_finished);
            on_peer_finished();
            if (find(id) != c) {
                return;
            }
        }
    }
    if (c->writable_due) {
        c->writable_due = false;
        if (ev.on_writable) {
            auto on_writable = ev.on_writable;
            on_writable();
            if (find(id) != c) {
                return;
            }
        }
    }
    if (c->end_due) {
        ConnectionEnd end = *c->end_due;
        auto on_end = std::move(ev.on_end);
        release(*c);
        if (on_end) {
            on_end(end);
        }
    }
}

}  // namespace vtr::netstack
