// A blocking WebSocket viewer for tests and the benchmark, plus plain TCP and
// raw HTTP helpers. Every wait is limited, so a fault fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace vtr::testing {

using namespace std::chrono_literals;

// A byte stream a viewer speaks RFB over.
class ByteChannel {
public:
    virtual ~ByteChannel() = default;
    virtual Result<void> write(std::span<const uint8_t> bytes) = 0;
    // At least one byte; an error at the end of the stream or after `limit`.
    virtual Result<std::vector<uint8_t>> read_some(std::chrono::milliseconds limit) = 0;
};

struct WsOptions {
    std::optional<std::string> origin = std::string("vantiro://localhost");
    std::optional<std::string> protocols = std::string("binary");
};

class WsClient : public ByteChannel {
public:
    // Handshake with ws://127.0.0.1:port + target.
    static Result<std::unique_ptr<WsClient>> open(uint16_t port, const std::string& target, WsOptions options = {});
    ~WsClient() override;

    // The subprotocol the server answered, empty for none.
    virtual const std::string& subprotocol() const = 0;
    // One Binary (or Text) message.
    virtual Result<void> send(std::span<const uint8_t> bytes, bool text = false) = 0;
    Result<void> write(std::span<const uint8_t> bytes) override { return send(bytes); }
    // The next data message; an error ("closed" after a Close frame) otherwise.
    virtual Result<std::vector<uint8_t>> receive(std::chrono::milliseconds limit = 5s) = 0;
    // Sends a Close frame and waits for the answer.
    virtual Result<void> close() = 0;
    // Closes the TCP connection without a closing handshake.
    virtual void drop() = 0;

protected:
    WsClient() = default;
};

// A plain TCP connection to 127.0.0.1:port.
class TcpClient : public ByteChannel {
public:
    static Result<std::unique_ptr<TcpClient>> open(uint16_t port);
    ~TcpClient() override;
    // True when the peer ends the stream (or resets it) within `limit`.
    virtual bool closed_within(std::chrono::milliseconds limit) = 0;

protected:
    TcpClient() = default;
};

// True when a TCP connection to 127.0.0.1:port is refused.
bool port_refuses(uint16_t port);

// Connects to 127.0.0.1:port as "nobody" in a child process (the caller is
// root); true when the connection is closed without an answer within 3 s.
bool closed_for_nobody(uint16_t port);

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;  // what followed the head until the server closed (not for 101)
};
// Sends `request` as it stands and reads the answer.
Result<HttpAnswer> raw_http(uint16_t port, const std::string& request);
// An upgrade request for `target` with the given extra header lines ("Name: value\r\n" each).
std::string upgrade_request(const std::string& target, const std::string& extra_headers = "");

}  // namespace vtr::testing
