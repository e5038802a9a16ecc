// Two of the stack's interfaces wired back to back in memory: what one sends
// the other receives, one packet per handler on the stack's strand. The far
// side ("plant") is served by the lwIP listener of lwip_peer.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "netstack/net_stack.hpp"

namespace vtr::netstack::test {

namespace asio = boost::asio;

inline InterfaceConfig v4_config(const char* address, std::uint8_t prefix = 24, std::uint64_t mtu = 1420) {
    return InterfaceConfig{{{asio::ip::make_address(address), prefix}}, mtu};
}

class Loop {
public:
    Loop() : stack(NetStack::shared(io.get_executor())) {}

    // Runs the loop until `done` holds or the time is up; returns `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.run_for(std::chrono::milliseconds(5));
            if (io.stopped()) {
                io.restart();
            }
        }
        return true;
    }

    // Runs the loop for a while (to let traffic settle).
    void run_for(std::chrono::milliseconds time) {
        auto deadline = std::chrono::steady_clock::now() + time;
        run_until([&] { return std::chrono::steady_clock::now() > deadline; }, time * 2);
    }

    // Runs `f` on the stack's strand and waits for it.
    template <typename F>
    void on_strand(F&& f) {
        bool done = false;
        asio::post(stack->strand(), [&] {
            f();
            done = true;
        });
        run_until([&] { return done; });
    }

    asio::io_context io;
    std::shared_ptr<NetStack> stack;
};

// Interface pair: `client` (the tunnel side) and `plant`, wired together.
struct WiredPair {
    WiredPair(Loop& loop, InterfaceConfig client_config, InterfaceConfig plant_config) : loop(loop) {
        loop.on_strand([&] {
            client = loop.stack->add_interface(client_config, forward_to(&plant, true)).value();
            plant = loop.stack->add_interface(plant_config, forward_to(&client, false)).value();
        });
    }
    ~WiredPair() {
        loop.on_strand([&] {
            loop.stack->remove_interface(client);
            loop.stack->remove_interface(plant);
        });
    }
    WiredPair(const WiredPair&) = delete;
    WiredPair& operator=(const WiredPair&) = delete;

    PacketOutput forward_to(InterfaceId* to, bool from_client) {
        return [this, to, from_client](std::span<const std::uint8_t> packet) {
            if (from_client && client_tap) {
                client_tap(packet);
            }
            if (from_client && client_drops && client_drops(packet)) {
                return;
            }
            auto copy = std::make_shared<std::vector<std::uint8_t>>(packet.begin(), packet.end());
            auto deliver = [stack = loop.stack, to = *to, copy] { stack->input(to, *copy); };
            auto delay = from_client && client_delay ? client_delay(packet) : std::chrono::milliseconds(0);
            if (delay.count() > 0) {
                auto timer = std::make_shared<asio::steady_timer>(loop.stack->strand(), delay);
                timer->async_wait([timer, deliver](boost::system::error_code) { deliver(); });
                return;
            }
            asio::post(loop.stack->strand(), deliver);
        };
    }

    Loop& loop;
    InterfaceId client = 0;
    InterfaceId plant = 0;
    std::function<void(std::span<const std::uint8_t>)> client_tap;
    // Packets from the client for which this answers true are lost on the way.
    std::function<bool(std::span<const std::uint8_t>)> client_drops;
    // Packets from the client arrive this much later (the others keep going).
    std::function<std::chrono::milliseconds(std::span<const std::uint8_t>)> client_delay;
};

// One client connection and everything it was told.
struct Client {
    std::optional<ConnectOutcome> outcome;
    std::vector<std::uint8_t> received;
    bool peer_finished = false;
    std::optional<ConnectionEnd> end;
    int writable = 0;
    bool auto_consume = true;
    ConnectionId id = 0;

    ConnectionEvents events(NetStack& stack) {
        return ConnectionEvents{
            [this](ConnectOutcome o) { outcome = o; },
            [this, &stack](std::span<const std::uint8_t> bytes) {
                received.insert(received.end(), bytes.begin(), bytes.end());
                if (auto_consume) {
                    stack.consume(id, bytes.size());
                }
            },
            [this] { peer_finished = true; },
            [this] { ++writable; },
            [this](ConnectionEnd e) { end = e; },
        };
    }
};

}  // namespace vtr::netstack::test
