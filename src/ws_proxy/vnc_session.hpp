// The open VNC proxy of the current connection. Dropping it ends its accept
// loops; bridges already running end with their own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rfb_diag/rfb_diag.hpp"

namespace vtr::ws_proxy {

class VncSession {
public:
    VncSession(std::shared_ptr<rfb_diag::RfbDiag> diag, uint16_t ws_port, uint16_t viewer_port,
               std::function<void()> close_listeners)
        : diag_(std::move(diag)), ws_port_(ws_port), viewer_port_(viewer_port),
          close_listeners_(std::move(close_listeners)) {}
    ~VncSession() {
        if (close_listeners_) close_listeners_();
    }
    VncSession(const VncSession&) = delete;
    VncSession& operator=(const VncSession&) = delete;

    const rfb_diag::RfbDiag& diag() const { return *diag_; }
    uint16_t ws_port() const { return ws_port_; }
    // 0 when the external-viewer port is off.
    uint16_t viewer_port() const { return viewer_port_; }

private:
    std::shared_ptr<rfb_diag::RfbDiag> diag_;
    uint16_t ws_port_;
    uint16_t viewer_port_;
    std::function<void()> close_listeners_;
};

}  // namespace vtr::ws_proxy
