// libFuzzer entry for the embedded viewer's bridge once the WebSocket is up:
// a local client sends a valid upgrade and then the fuzzer's frames, the
// bridge relays them to a scripted device (the visualisation's VNC server,
// through a tunnel route of the harness) and the device's bytes back as
// messages.
//
// The input is a first byte of flags, a two-byte length (big-endian) and the
// bytes the device sends, then the raw bytes the client sends after its
// upgrade request (frames, masked or not, whole or not):
//   bit 0: the device keeps its side open until the bridge ends (otherwise
//          it ends after its bytes, and the bridge begins its closing
//          handshake while the client's frames still come)
//   bits 4-7: the device hands its bytes over in pieces of 1 + 61 * n
//          bytes (0: all at once)
//
// Checks beyond the sanitizers: the device gets only the payloads of the
// client's Binary messages, in order (a prefix of them: the bridge may end
// early); the client gets the 101 answer, then unmasked frames whose Binary
// payloads are the device's bytes in order, and nothing but Binary, Close
// and Pong frames.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link/device_link.hpp"
#include "tunnel/route.hpp"
#include "ws_proxy/websocket_bridge.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vtr;

constexpr std::string_view kToken = "0000000000000000000000000000000000000000000000000000000000000000";

[[noreturn]] void fault() { __builtin_trap(); }

struct Device {
    std::string to_viewer;
    std::size_t piece = 0;
    bool stays_open = false;
    std::string from_viewer;
};

class ScriptedLink : public link::DeviceLink {
public:
    explicit ScriptedLink(Device& d) : d_(d) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        if (at_ == d_.to_viewer.size()) {
            if (d_.stays_open) {
                // Until the bridge cancels this read when the other direction ends.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
            co_return std::size_t{0};
        }
        std::size_t n = std::min(buf.size(), d_.to_viewer.size() - at_);
        if (d_.piece > 0) n = std::min(n, d_.piece);
        std::memcpy(buf.data(), d_.to_viewer.data() + at_, n);
        at_ += n;
        co_return n;
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
        d_.from_viewer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return success();
    }
    asio::awaitable<void> shutdown_write() override { co_return; }

private:
    Device& d_;
    std::size_t at_ = 0;
};

class ScriptedControl : public tunnel::TunnelControl {
public:
    Device* device = nullptr;
    asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(tcp::endpoint, std::chrono::seconds) override {
        co_return std::unique_ptr<link::DeviceLink>(std::make_unique<ScriptedLink>(*device));
    }
    void shutdown() override {}
};

struct Harness {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
    ws_proxy::BridgeContext context;

    Harness() {
        tunnel::WgConfig config;
        config.allowed_ips.push_back({asio::ip::make_address("10.8.0.0"), 24});
        auto handle =
            std::make_shared<tunnel::TunnelHandle>(config, std::make_shared<tunnel::SharedTunnelStatus>(), control);
        context.token = std::string(kToken);
        context.target = tcp::endpoint(asio::ip::make_address("10.8.0.5"), 5900);
        context.route = std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle}});
        context.diag = std::make_shared<rfb_diag::RfbDiag>();
        context.ws_taken = std::make_shared<std::atomic<bool>>(false);
        context.close_limit = std::chrono::milliseconds(200);
    }
};

// One frame as a WebSocket reads it, without judging whether it is allowed.
struct Frame {
    bool fin = false;
    unsigned opcode = 0;
    bool masked = false;
    std::string payload;
};

std::optional<Frame> next_frame(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    std::size_t at = 2;
    std::uint64_t length = b1 & 0x7f;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (in.size() < at + extra) return std::nullopt;
    if (extra > 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(in[at + i]);
        at += extra;
    }
    std::array<unsigned char, 4> key{};
    if (f.masked) {
        if (in.size() < at + 4) return std::nullopt;
        std::memcpy(key.data(), in.data() + at, 4);
        at += 4;
    }
    if (in.size() - at < length) return std::nullopt;
    f.payload.assign(in.data() + at, length);
    for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(key[i % 4]);
    in.remove_prefix(at + length);
    return f;
}

// The payloads of the Binary messages among `frames`, joined.
std::string binary_payloads(std::string_view frames, bool must_be_server_frames) {
    std::string out;
    std::optional<unsigned> message;  // the opcode of the message under way
    while (auto f = next_frame(frames)) {
        if (must_be_server_frames && (f->masked || (f->opcode != 2 && f->opcode != 8 && f->opcode != 10) || !f->fin))
            fault();
        if (f->opcode >= 8) continue;
        const unsigned kind = f->opcode == 0 ? message.value_or(0) : f->opcode;
        if (kind == 2) out += f->payload;
        message = f->fin ? std::nullopt : std::optional<unsigned>(kind);
    }
    return out;
}

// One input, outside the extern "C" entry: g++ 12 gives the coroutine
// lambdas of such a function clashing names.
void run_input(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    Device device;
    device.stays_open = data[0] & 1;
    device.piece = (data[0] >> 4) == 0 ? 0 : 1 + 61 * std::size_t(data[0] >> 4);
    const std::size_t n = std::min<std::size_t>(std::size_t(data[1]) << 8 | data[2], size - 3);
    device.to_viewer.assign(reinterpret_cast<const char*>(data + 3), n);
    const std::string_view frames(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
    h.control->device = &device;
    h.context.ws_taken->store(false);

    const std::string request = "GET /" + std::string(kToken) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: binary\r\nOrigin: vantiro://localhost\r\n\r\n";
    std::string received;
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
            tcp::socket client(h.io);
            tcp::socket server(h.io);
            auto accepted = h.acceptor.async_accept(server, asio::as_tuple(asio::use_awaitable));
            auto [cec] =
                co_await client.async_connect(h.acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
            auto [aec] = co_await std::move(accepted);
            if (cec || aec) fault();
            const tcp::endpoint peer = client.local_endpoint();
            asio::co_spawn(h.io, ws_proxy::relay_websocket(std::move(server), peer, h.context), asio::detached);
            constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
            char buf[65536];
            // A client sends its frames once the answer to its upgrade has come.
            auto [wec, written] = co_await asio::async_write(client, asio::buffer(request), kAwait);
            if (wec) fault();
            while (received.find("\r\n\r\n") == std::string::npos) {
                auto [rec, got] = co_await client.async_read_some(asio::buffer(buf), kAwait);
                received.append(buf, got);
                if (rec) co_return;
            }
            auto [fec, sent] = co_await asio::async_write(client, asio::buffer(frames), kAwait);
            (void)sent;
            boost::system::error_code ignored;
            if (!fec) client.shutdown(tcp::socket::shutdown_send, ignored);
            for (;;) {
                auto [rec, got] = co_await client.async_read_some(asio::buffer(buf), kAwait);
                received.append(buf, got);
                if (rec) break;
            }
        },
        asio::detached);
    h.io.restart();
    h.io.run();

    const std::size_t head_end = received.find("\r\n\r\n");
    if (!received.starts_with("HTTP/1.1 101 ") || head_end == std::string::npos) fault();
    if (received.substr(0, head_end).find("\r\nSec-WebSocket-Protocol: binary") == std::string::npos) fault();
    const std::string to_viewer = binary_payloads(std::string_view(received).substr(head_end + 4), true);
    if (!device.to_viewer.starts_with(to_viewer)) fault();
    if (!binary_payloads(frames, false).starts_with(device.from_viewer)) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 3) run_input(data, size);
    return 0;
}
