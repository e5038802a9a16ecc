// The open VNC proxy of the current connection. Dropping it ends its accept
// loops, whose listeners refuse connections from then on; bridges and relays
// already running end with their own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rfb_diag/rfb_diag.hpp"
#include "runtime/accept_loop.hpp"

namespace vtr::ws_proxy {

// What status reports of an open session.
struct VncSnapshot {
    uint64_t sent_pointer = 0;
    uint64_t sent_key = 0;
    uint64_t sent_bytes = 0;
    // 0 when the external-viewer port is off.
    uint16_t viewer_port = 0;
    std::optional<std::filesystem::path> log_path;
};

class VncSession {
public:
    // `tasks`: the WebSocket accept loop, then the external-viewer accept loop
    // when that port is on.
    VncSession(std::shared_ptr<rfb_diag::RfbDiag> diag, std::string token, std::vector<runtime::TaskHandle> tasks,
               uint16_t ws_port, uint16_t viewer_port)
        : diag_(std::move(diag)),
          token_(std::move(token)),
          tasks_(std::move(tasks)),
          ws_port_(ws_port),
          viewer_port_(viewer_port) {}
    ~VncSession() {
        tasks_.clear();
        diag_.reset();
        token_.clear();
    }
    VncSession(const VncSession&) = delete;
    VncSession& operator=(const VncSession&) = delete;

    const rfb_diag::RfbDiag& diag() const { return *diag_; }
    const std::string& token() const { return token_; }
    uint16_t ws_port() const { return ws_port_; }
    // 0 when the external-viewer port is off.
    uint16_t viewer_port() const { return viewer_port_; }
    // The address the embedded viewer opens: the WebSocket port and the token.
    std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/" + token_; }
    VncSnapshot snapshot() const {
        return VncSnapshot{diag_->sent_pointer.load(), diag_->sent_key.load(), diag_->sent_bytes.load(), viewer_port_,
                           diag_->path};
    }

private:
    std::shared_ptr<rfb_diag::RfbDiag> diag_;
    std::string token_;
    std::vector<runtime::TaskHandle> tasks_;
    uint16_t ws_port_;
    uint16_t viewer_port_;
};

}  // namespace vtr::ws_proxy
