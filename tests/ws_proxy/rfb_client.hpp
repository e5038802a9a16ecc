// Just enough of a VNC viewer to drive a real server through our bridge:
// RFB 3.8 with VNC authentication and Raw updates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {

struct ServerInit {
    uint16_t width = 0, height = 0;
    uint8_t bits_per_pixel = 0;
    std::string name;
};

struct Update {
    uint16_t rects = 0;
    uint64_t bytes = 0;  // the whole message
};

class RfbClient {
public:
    explicit RfbClient(ByteChannel& channel) : channel_(channel) {}

    // Version, security type 2 with `password`, ClientInit (shared), then
    // SetEncodings with Raw only.
    Result<ServerInit> handshake(const std::string& password);
    Result<void> request_update(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
    Result<void> key(bool down, uint32_t keysym);
    Result<void> pointer(uint8_t buttons, uint16_t x, uint16_t y);
    Result<void> send(const std::vector<uint8_t>& bytes) { return channel_.write(bytes); }
    // Reads server messages up to and including the next FramebufferUpdate.
    Result<Update> read_update(std::chrono::milliseconds limit = 5s);

    // The exact bytes the server greeted with.
    const std::string& server_version() const { return server_version_; }

private:
    Result<std::vector<uint8_t>> read_exact(std::size_t n, std::chrono::milliseconds limit = 5s);
    // Skips n bytes without keeping them.
    Result<void> skip(uint64_t n, std::chrono::milliseconds limit);

    ByteChannel& channel_;
    std::vector<uint8_t> pending_;
    std::size_t pending_at_ = 0;
    ServerInit init_;
    std::string server_version_;
};

// The VNC authentication response: `challenge` DES-encrypted with the password.
std::vector<uint8_t> vnc_auth_response(const std::string& password, const std::vector<uint8_t>& challenge);

}  // namespace vtr::testing
