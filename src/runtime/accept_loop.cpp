#include "runtime/accept_loop.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/os_error.hpp"
#include "log/log.hpp"
#include "runtime/peer_user.hpp"
#include "runtime/refusal_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/socket.hpp"

namespace vtr::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

ErrorChain socket_error(const boost::system::error_code& ec) { return ErrorChain(socket_error_text(ec)); }

// The system had no descriptor or memory for the connection, which stays in
// the backlog: accepting succeeds again once some are free.
bool out_of_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

// "127.0.0.1:5555": the listeners are on IPv4 loopback only.
std::string peer_text(const tcp::endpoint& peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

asio::any_io_executor relay_executor() { return network_thread().get_executor(); }

Result<LocalListener> bind_local_listener(const asio::any_io_executor& ex) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    if (ec = open_socket(acceptor, where.protocol()); ec) return socket_error(ec);
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return socket_error(ec);
    if (acceptor.bind(where, ec); ec) return socket_error(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return socket_error(ec);
    auto local = acceptor.local_endpoint(ec);
    if (ec) return socket_error(ec);
    auto stop = std::make_shared<ListenerStop>(acceptor.native_handle());
    return LocalListener{std::move(acceptor), local.port(), std::move(stop)};
}

asio::awaitable<void> accept_connections(LocalListener listener, ServeConnection serve, AcceptRules rules) {
    auto ex = relay_executor();
    asio::steady_timer pause(listener.acceptor.get_executor());
    auto room = std::make_shared<WaitingRoom>();
    RefusalLog refusals;
    auto log = log::get(rules.log_target);
    // The next connection's strand, made anew only once one was handed on: a
    // refused connection or a pause for descriptors makes none.
    asio::any_io_executor strand = asio::make_strand(ex);
    while (!listener.stop->stopped()) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await accept_socket(listener.acceptor, strand, peer);
        // A connection that raced with the session's end is not served.
        if (listener.stop->stopped()) break;
        if (out_of_resources(ec)) {
            pause.expires_after(rules.resource_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (ec) break;
        // Another user's connection never gets a place: it is closed here.
        if (auto mine = admit_same_user(socket, peer); !mine) {
            if (auto reported = refusals.refused()) {
                if (*reported == 1)
                    log->warn("{} von {}: {}", rules.what, peer_text(peer), mine.error().text());
                else
                    log->warn("{} von {}: {} ({} abgewiesene Verbindungen seit der letzten Meldung)", rules.what,
                              peer_text(peer), mine.error().text(), *reported);
            }
            continue;
        }
        serve(std::move(socket), peer, WaitingSlot(room, strand, rules.waiting_limit));
        strand = asio::make_strand(ex);
    }
    if (auto held_back = refusals.take_unreported())
        log->warn("{}: {} weitere Verbindungen abgewiesen", rules.what, held_back);
    listener.stop->release();
    boost::system::error_code ignored;
    listener.acceptor.close(ignored);
}

}  // namespace vtr::runtime
