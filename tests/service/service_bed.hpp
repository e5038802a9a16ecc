// Network namespaces for the VPN service: "program" (where the service and
// the test's stand-in for the program run) reaches "plant" (wireguard-go at
// 10.8.0.1/24 with an echo and a sink server) through "router", so that a
// full tunnel's host route to the endpoint has a gateway to go through.
//
//   program 10.78.S.2 ── 10.78.S.1 router 10.79.S.1 ── 10.79.S.2 plant (UDP 51820)
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/msg.hpp"
#include "service/vpn_service.hpp"
#include "testbed/netns.hpp"
#include "testbed/tunnel_bed.hpp"

namespace vtr::service::test {

// The program's end of a control connection, blocking with time limits.
class ControlPeer {
public:
    // Listens on 127.0.0.1 in the calling thread's namespace.
    static Result<std::unique_ptr<ControlPeer>> listen();
    ~ControlPeer();

    std::uint16_t port() const { return port_; }
    bool accept(std::chrono::milliseconds limit);
    // A line without its LF; none on end of stream or at the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // True when the connection ended without a byte more.
    bool ended(std::chrono::milliseconds limit);
    // The whole text within `limit`; false when it did not go in time.
    bool send(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void close_connection();
    // As the program does once its accept has returned.
    void close_listener();
    // Token line, config, answer: the answer line.
    std::optional<std::string> start(const std::string& token, const std::string& wg_config);

private:
    int listener_ = -1, conn_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

// A thread that has entered a namespace and runs the service there.
class ServiceThread {
public:
    ServiceThread(const std::string& netns, std::uint16_t port, std::string token, ServiceOptions options);
    ~ServiceThread();
    // The exit code once the service has ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    std::promise<int> exit_;
    std::future<int> done_ = exit_.get_future();
    std::thread thread_;
};

class ServiceBed {
public:
    static std::optional<std::string> missing_requirement();
    static Result<std::unique_ptr<ServiceBed>> create();

    const testbed::NetNamespace& program() const { return *program_; }
    const testbed::NetNamespace& plant() const { return *plant_; }
    const testbed::NetNamespace& router() const { return *router_; }
    // The program's WireGuard text with these AllowedIPs and optional DNS line.
    std::string config(const std::string& allowed_ips, const std::string& dns = {}) const;
    std::string endpoint_address() const { return "10.79." + std::to_string(subnet_) + ".2"; }
    std::string router_address() const { return "10.78." + std::to_string(subnet_) + ".1"; }
    // wireguard-go's counters for the program's peer: received, sent.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> peer_transfer() const;
    // A second wireguard-go peer (10.8.0.3) in the program namespace, known to
    // the plant: a Linux TCP stream through it is the reference for figures.
    // Only while no service runs (both would route 10.8.0.0/24).
    Result<testbed::WireGuardGo> start_reference_peer() const;
    // Runs `body` on a thread inside the program namespace (for sockets).
    Result<void> in_program(const std::function<void()>& body) const { return program_->run_inside(body); }
    std::string program_output(const std::vector<std::string>& argv) const { return program_->run(argv).output; }

    static constexpr int kEchoPort = 7;
    static constexpr int kSinkPort = 9009;
    static constexpr int kSourcePort = 9010;  // zeros until the client closes

private:
    ServiceBed() = default;
    int subnet_ = 0;
    std::optional<testbed::NetNamespace> plant_, router_, program_;
    std::optional<testbed::WireGuardGo> peer_;
    std::vector<testbed::Process> servers_;
    testbed::WgKeyPair plant_keys_, program_keys_;
    std::string ifname_;
};

// A test suite that shares one ServiceBed: made before its first test and
// removed after its last. A test skips where the bed cannot run here and fails
// where making it failed; a subclass's SetUp goes on only when bed_usable().
class ServiceBedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto missing = ServiceBed::missing_requirement()) {
            skip_ = *missing;
            return;
        }
        auto bed = ServiceBed::create();
        if (!bed) {
            broken_ = bed.error().text();
            return;
        }
        bed_ = std::move(bed).value().release();
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override {
        if (!broken_.empty()) FAIL() << broken_;
        if (!bed_) GTEST_SKIP() << skip_;
    }
    bool bed_usable() const { return bed_ != nullptr && broken_.empty() && !IsSkipped(); }
    bool adapter_present() const {
        return bed_->program_output({"ip", "-o", "link", "show"}).find(": Vantiro:") != std::string::npos;
    }

    static inline ServiceBed* bed_ = nullptr;
    static inline std::string skip_, broken_;
};

}  // namespace vtr::service::test
