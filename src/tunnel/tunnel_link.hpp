// The in-process side of a device link: one TCP connection of the user-space
// stack, read and written from any coroutine. All state lives on the stack's
// strand; the stack's receive window stays closed by whatever the user has
// not read yet, and writes wait for room in the connection's send buffer, so
// neither direction buffers without bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "link/device_link.hpp"
#include "netstack/net_stack.hpp"

namespace vtr::tunnel {

struct LinkState {
    explicit LinkState(std::shared_ptr<netstack::NetStack> s)
        : stack(std::move(s)), readable(stack->strand()), writable(stack->strand()), connected(stack->strand()) {}

    std::shared_ptr<netstack::NetStack> stack;
    netstack::ConnectionId id = 0;

    std::optional<netstack::ConnectOutcome> outcome;
    std::vector<std::uint8_t> received;  // not yet read by the user
    std::size_t read_offset = 0;
    bool peer_finished = false;
    // The connection is gone from the stack (broken, reset, or the tunnel ended).
    bool gone = false;

    // Wake-ups: a waiter sleeps on the timer until an event cancels it.
    boost::asio::steady_timer readable;
    boost::asio::steady_timer writable;
    boost::asio::steady_timer connected;

    // Events of the stack for this connection.
    netstack::ConnectionEvents events(const std::shared_ptr<LinkState>& self);
    // The tunnel ended: the user sees the end of the stream.
    void end();
};

// Sleeps on one of a link's timers until an event cancels it; resumes on the strand.
boost::asio::awaitable<void> wait_for_event(boost::asio::steady_timer& t, const netstack::NetStack::Strand& strand);

// Continues the calling coroutine inside the stack's strand (until its next
// wait, which resumes on the coroutine's own executor again).
boost::asio::awaitable<void> enter(const netstack::NetStack::Strand& strand);

// The user's end; releasing it closes the connection after the data already
// handed over has been sent.
std::unique_ptr<link::DeviceLink> make_tunnel_link(std::shared_ptr<LinkState> state);

}  // namespace vtr::tunnel
