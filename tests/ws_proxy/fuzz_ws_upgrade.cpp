// libFuzzer entry for the WebSocket upgrade of the embedded viewer's bridge:
// the input is what a local client sends before it closes its side. The
// bridge reads the request over a real loopback connection, checks it and
// refuses it: the session's one WebSocket is taken already, so no device
// link is ever opened. The path checked is "/" and 64 zeros.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "ws_proxy/websocket_bridge.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Harness {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    vtr::ws_proxy::BridgeContext context;

    Harness() {
        context.token = std::string(64, '0');
        context.target = tcp::endpoint(asio::ip::address_v4::loopback(), 9);
        context.diag = std::make_shared<vtr::rfb_diag::RfbDiag>();
        context.ws_taken = std::make_shared<std::atomic<bool>>(true);
    }
};

// libFuzzer's timers interrupt blocking calls now and then; those are retried.
template <typename F>
void retrying(F&& call) {
    boost::system::error_code ec;
    do {
        ec.clear();
        call(ec);
    } while (ec == asio::error::interrupted);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    tcp::socket client(h.io);
    retrying([&](auto& ec) {
        if (client.is_open()) client.close();
        client.connect(h.acceptor.local_endpoint(), ec);
    });
    // An interrupted connect may still have come through: the server side
    // is the one whose peer is this client.
    tcp::socket server(h.io);
    do {
        if (server.is_open()) server.close();
        retrying([&](auto& ec) { h.acceptor.accept(server, ec); });
    } while (server.remote_endpoint() != client.local_endpoint());
    std::size_t sent = 0;
    retrying([&](auto& ec) { sent += asio::write(client, asio::buffer(data + sent, size - sent), ec); });
    retrying([&](auto& ec) { client.shutdown(tcp::socket::shutdown_send, ec); });
    h.context.ws_taken->store(true);
    const tcp::endpoint peer = client.local_endpoint();
    asio::co_spawn(h.io, vtr::ws_proxy::relay_websocket(std::move(server), peer, h.context), asio::detached);
    h.io.restart();
    h.io.run();
    return 0;
}
