// The in-process TCP/IP stack (lwIP) that carries the program's TCP
// connections to devices in a plant through a tunnel.
//
// One stack serves the whole process: lwIP keeps its state in globals. Each
// tunnel adds its own network interface (raw IP packets, no link layer): it
// hands the stack the packets it decapsulated (input) and receives every
// packet the stack sends through that interface (the interface's output).
// Connections are TCP clients bound to their interface, so tunnels whose
// addresses overlap (an ending tunnel and the new one of the same plant, or
// two plants with the same subnet) never see each other's traffic.
//
// Threading: the stack owns a strand; everything of the stack runs on it.
// create() and shared() may be called anywhere; every other member must be
// called on strand() (it aborts the process otherwise: that is a programming
// error). Events and outputs run on the strand too:
//  - ConnectionEvents are posted: they never run inside a member call, so
//    they may call any member.
//  - A PacketOutput runs synchronously inside whichever call lets lwIP send
//    (any member but send_space, and the stack's own timer, which runs while
//    at least one interface exists). It must copy or forward the bytes and
//    must not call back into the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "error/error.hpp"

namespace vtr::netstack {

struct InterfaceAddress {
    boost::asio::ip::address address;
    std::uint8_t prefix_len = 0;
};

struct InterfaceConfig {
    // The first IPv4 address and the first three IPv6 addresses are the
    // interface's own; further ones are ignored (lwIP holds no more per
    // interface).
    std::vector<InterfaceAddress> addresses;
    std::uint64_t mtu = 1420;
};

// The addresses' and the MTU's checks of NetStack::add_interface, for
// callers that size buffers by the MTU before they add the interface; the
// same errors.
Result<void> check_interface_config(const InterfaceConfig& config);

// Receives one outgoing IP packet; the bytes are valid only during the call.
using PacketOutput = std::function<void(std::span<const std::uint8_t> packet)>;

using InterfaceId = std::uint64_t;
using ConnectionId = std::uint64_t;

enum class ConnectOutcome {
    connected,
    refused,  // the device answered with a reset: nothing listens there
    failed,   // no answer after the stack's retries, or the stack gave up
};

enum class ConnectionEnd {
    reset,   // the device reset the connection
    failed,  // retransmissions unanswered, or the stack ran out of resources
};

// What a connection reports; every member may be empty. Data arrives in
// order through on_receive; on_peer_finished follows the last byte; nothing
// follows on_end. After close() or abort() no event arrives any more.
struct ConnectionEvents {
    // Once. For refused and failed the connection is gone with this event.
    std::function<void(ConnectOutcome)> on_connect;
    // Received bytes (valid during the call). They keep the receive window
    // closed by their size until they are given back with consume().
    std::function<void(std::span<const std::uint8_t>)> on_receive;
    // The device sends nothing more (its FIN).
    std::function<void()> on_peer_finished;
    // After a send() that took less than offered, or while send_space() was
    // 0: acknowledged data has freed room in the send buffer.
    std::function<void()> on_writable;
    // The connection broke after it was established; it is gone.
    std::function<void(ConnectionEnd)> on_end;
};

// Gives the local port for a connection; see NetStack::connect.
using LocalPortChooser = std::function<std::uint16_t()>;

// Each connection's receive window and send buffer, in bytes (TCP_WND and
// TCP_SND_BUF of lwip_port/lwipopts.h).
inline constexpr std::size_t kWindowBytes = 256 * 1024;
inline constexpr std::size_t kSendBufferBytes = 256 * 1024;

class NetStack : public std::enable_shared_from_this<NetStack> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // The process's stack, or a new one driven by `executor` when none lives.
    // The stack ends when the last reference goes (on any thread, but not
    // while one of its members runs elsewhere); interfaces still present are
    // then removed without sending anything.
    static std::shared_ptr<NetStack> shared(const boost::asio::any_io_executor& executor);

    ~NetStack();
    NetStack(const NetStack&) = delete;
    NetStack& operator=(const NetStack&) = delete;

    const Strand& strand() const { return strand_; }

    // A new interface. Errors (German, for the user):
    //  "MTU {} wird nicht unterstützt: erlaubt sind 576 bis 65535"
    //  "MTU {} wird nicht unterstützt: mit einer IPv6-Adresse sind 1280 bis 65535 erlaubt"
    //  "Die Adresse {} kann keine Adresse der Tunnel-Schnittstelle sein (keine Unicast-Adresse)"
    //  "Die Präfixlänge /{} passt nicht zur Adresse {}"
    //  "Die Tunnel-Schnittstelle braucht mindestens eine Adresse"
    Result<InterfaceId> add_interface(const InterfaceConfig& config, PacketOutput output);
    // Resets the interface's connections (the resets leave through its
    // output), forgets them without events, and removes the interface.
    // Unknown ids are ignored.
    void remove_interface(InterfaceId id);
    // One incoming IP packet (IPv4 or IPv6, no link layer) for the interface.
    // Packets addressed to anything but the interface's own addresses are
    // dropped; unknown ids are ignored.
    void input(InterfaceId id, std::span<const std::uint8_t> packet);
    // The end of a burst of input: acknowledgements still held back for
    // segments that arrived leave now (a connection acknowledges only every
    // few segments on its own).
    void flush_acks();

    // Starts a TCP connection from the interface to `target`, from
    // `local_port` (0: the stack picks a free one at random). The outcome
    // comes with on_connect. A connect the stack refuses at once fails with
    // exactly one of these messages (no causes):
    //  "Unaddressable": port 0, an unspecified address, or the interface has
    //                   no address of the target's family
    //  "InvalidState":  anything else (unknown interface, port in use, no memory)
    Result<ConnectionId> connect(InterfaceId id, const boost::asio::ip::tcp::endpoint& target, std::uint16_t local_port,
                                 ConnectionEvents events);
    // The same, from the port `local_port` gives. While another connection
    // of the stack holds that port (one in TIME_WAIT, or one of another
    // interface with the same address), it is asked for another one, as
    // often as the stack can hold connections; a port still held after that
    // fails with "InvalidState".
    Result<ConnectionId> connect(InterfaceId id, const boost::asio::ip::tcp::endpoint& target,
                                 const LocalPortChooser& local_port, ConnectionEvents events);

    // Queues bytes for sending; returns how many were taken (0 when the send
    // buffer is full, the connection is not established yet, its writing side
    // is shut, or the id is unknown).
    std::size_t send(ConnectionId id, std::span<const std::uint8_t> bytes);
    // How many bytes send() would take now.
    std::size_t send_space(ConnectionId id) const;
    // The receiver has dealt with `bytes` received bytes: the window reopens
    // by as much (at most by what was received and not yet consumed).
    void consume(ConnectionId id, std::size_t bytes);
    // Sends FIN after the queued data; receiving goes on.
    void shutdown_write(ConnectionId id);
    // Ends the connection: bytes not yet consumed count as read, queued data
    // is still delivered, then FIN. Nothing more is received.
    void close(ConnectionId id);
    // Resets the connection at once; queued data is dropped.
    void abort(ConnectionId id);

private:
    struct Interface;
    struct Connection;
    friend struct GlueCallbacks;

    explicit NetStack(const boost::asio::any_io_executor& executor);
    void require_strand() const;
    Result<ConnectionId> start_connection(InterfaceId id, const boost::asio::ip::tcp::endpoint& target,
                                          const LocalPortChooser& local_port, std::size_t tries,
                                          ConnectionEvents events);
    void arm_timer();
    void timers_changed();
    void schedule(Connection& c);
    void deliver(ConnectionId id);
    void release(Connection& c);
    Connection* find(ConnectionId id) const;

    Strand strand_;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    std::chrono::steady_clock::time_point timer_due_;
    std::unordered_map<InterfaceId, std::unique_ptr<Interface>> interfaces_;
    std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
    InterfaceId next_interface_ = 1;
    ConnectionId next_connection_ = 1;
};

}  // namespace vtr::netstack
