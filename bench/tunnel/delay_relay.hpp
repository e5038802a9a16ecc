// A UDP relay that delays datagrams by a fixed time in each direction:
// the bench's stand-in for a long network path (this kernel has no netem).
// It serves one client: the first sender on its port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vtr::bench {

class DelayRelay {
public:
    // Listens on 127.0.0.1 (of the calling thread's namespace) on a free port
    // and forwards to upstream_ip:upstream_port.
    DelayRelay(const std::string& upstream_ip, uint16_t upstream_port, std::chrono::milliseconds to_upstream,
               std::chrono::milliseconds from_upstream);
    ~DelayRelay();
    uint16_t port() const { return port_; }

private:
    void run();
    int client_fd_ = -1;
    int upstream_fd_ = -1;
    uint16_t port_ = 0;
    std::chrono::milliseconds to_upstream_, from_upstream_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vtr::bench
