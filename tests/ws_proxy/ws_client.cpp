#include "ws_proxy/ws_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace vtr::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

const tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Runs the started operation until `done`, or closes `socket` after `limit`.
bool run_until(asio::io_context& io, tcp::socket& socket, const bool& done, std::chrono::milliseconds limit) {
    io.restart();
    io.run_for(limit);
    if (done) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return false;
}

class BeastClient : public WsClient {
public:
    BeastClient() : ws_(io_) {}

    Result<void> start(uint16_t port, const std::string& target, const WsOptions& options) {
        boost::system::error_code ec;
        ws_.next_layer().connect(loopback(port), ec);
        if (ec) return ErrorChain(ec.message());
        ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
            if (options.origin) req.set(beast::http::field::origin, *options.origin);
            if (options.protocols) req.set(beast::http::field::sec_websocket_protocol, *options.protocols);
        }));
        websocket::response_type res;
        bool done = false;
        ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](auto e) {
            ec = e;
            done = true;
        });
        if (!run_until(io_, ws_.next_layer(), done, 5s)) return ErrorChain("handshake timed out");
        if (ec) return ErrorChain(ec.message());
        if (auto it = res.find(beast::http::field::sec_websocket_protocol); it != res.end())
            subprotocol_ = std::string(it->value());
        return success();
    }

    const std::string& subprotocol() const override { return subprotocol_; }

    Result<void> send(std::span<const uint8_t> bytes, bool text) override {
        ws_.text(text);
        boost::system::error_code ec;
        bool done = false;
        ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run_until(io_, ws_.next_layer(), done, 5s)) return ErrorChain("write timed out");
        if (ec) return ErrorChain(ec.message());
        return success();
    }

    Result<std::vector<uint8_t>> receive(std::chrono::milliseconds limit) override {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        bool done = false;
        ws_.async_read(buffer, [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run_until(io_, ws_.next_layer(), done, limit)) return ErrorChain("read timed out");
        if (ec) return ErrorChain(ec == websocket::error::closed ? std::string("closed") : ec.message());
        auto data = static_cast<const uint8_t*>(buffer.data().data());
        return std::vector<uint8_t>(data, data + buffer.size());
    }
    Result<std::vector<uint8_t>> read_some(std::chrono::milliseconds limit) override { return receive(limit); }

    Result<void> close() override {
        boost::system::error_code ec;
        bool done = false;
        ws_.async_close(websocket::close_code::normal, [&](auto e) {
            ec = e;
            done = true;
        });
        if (!run_until(io_, ws_.next_layer(), done, 5s)) return ErrorChain("close timed out");
        if (ec) return ErrorChain(ec.message());
        return success();
    }

    void drop() override {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::string subprotocol_;
};

class PlainClient : public TcpClient {
public:
    PlainClient() : socket_(io_) {}
    Result<void> start(uint16_t port) {
        boost::system::error_code ec;
        socket_.connect(loopback(port), ec);
        if (ec) return ErrorChain(ec.message());
        socket_.set_option(tcp::no_delay(true), ec);
        return success();
    }
    Result<void> write(std::span<const uint8_t> bytes) override {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return ErrorChain(ec.message());
        return success();
    }
    Result<std::vector<uint8_t>> read_some(std::chrono::milliseconds limit) override {
        std::vector<uint8_t> buf(65536);
        boost::system::error_code ec;
        std::size_t n = 0;
        bool done = false;
        socket_.async_read_some(asio::buffer(buf), [&](auto e, std::size_t got) {
            ec = e;
            n = got;
            done = true;
        });
        if (!run_until(io_, socket_, done, limit)) return ErrorChain("read timed out");
        if (ec) return ErrorChain(ec == asio::error::eof ? std::string("closed") : ec.message());
        buf.resize(n);
        return buf;
    }
    bool closed_within(std::chrono::milliseconds limit) override {
        while (true) {
            auto r = read_some(limit);
            if (!r) return r.error().message() != "read timed out";
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

}  // namespace

WsClient::~WsClient() = default;
TcpClient::~TcpClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::open(uint16_t port, const std::string& target, WsOptions options) {
    auto c = std::make_unique<BeastClient>();
    if (auto r = c->start(port, target, options); !r) return std::move(r.error());
    return std::unique_ptr<WsClient>(std::move(c));
}

Result<std::unique_ptr<TcpClient>> TcpClient::open(uint16_t port) {
    auto c = std::make_unique<PlainClient>();
    if (auto r = c->start(port); !r) return std::move(r.error());
    return std::unique_ptr<TcpClient>(std::move(c));
}

bool port_refuses(uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    return ec == asio::error::connection_refused;
}

bool closed_for_nobody(uint16_t port) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char b[64];
        ::_exit(::read(fd, b, sizeof b) == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string upgrade_request(const std::string& target, const std::string& extra_headers) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra_headers + "\r\n";
}

Result<HttpAnswer> raw_http(uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    if (ec) return ErrorChain(ec.message());
    asio::write(s, asio::buffer(request), ec);
    if (ec) return ErrorChain(ec.message());
    std::string data;
    bool done = false;
    asio::async_read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", [&](auto e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!run_until(io, s, done, 5s)) return ErrorChain("no answer");
    if (ec) return ErrorChain(ec.message());
    HttpAnswer a;
    auto end = data.find("\r\n\r\n");
    a.head = data.substr(0, end);
    a.status = std::stoi(a.head.substr(9, 3));
    a.body = data.substr(end + 4);
    if (a.status != 101) {
        done = false;
        asio::async_read(s, asio::dynamic_buffer(a.body), [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run_until(io, s, done, 5s)) return ErrorChain("the server kept the connection open");
    }
    return a;
}

}  // namespace vtr::testing
