// Our WebSocket bridge against Debian's websockify, both in front of the same
// Xvnc on loopback: bytes per second from server to viewer (full-screen Raw
// updates), and the round trip of a small viewer frame (a key event with an
// update request) until the server's answering update.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testbed/netns.hpp"
#include "ws_proxy/connect_bed.hpp"
#include "ws_proxy/rfb_client.hpp"
#include "ws_proxy/vnc_servers.hpp"
#include "ws_proxy/ws_client.hpp"

namespace {

using namespace vtr;
using namespace vtr::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-pw";

struct Figures {
    double megabytes_per_second = 0;
    double rtt_median_ms = 0;
    double rtt_p90_ms = 0;
    bool has_rtt = false;
    // A 1x1 non-incremental request, which the server answers at once: the
    // round trip of small frames with almost nothing of the server in it.
    double pixel_median_ms = 0;
    double pixel_p90_ms = 0;
};

// `path` empty: plain RFB over TCP to `port`, no proxy at all.
Result<Figures> measure(uint16_t port, const std::string& path, bool with_keys) {
    std::unique_ptr<ByteChannel> channel;
    if (path.empty()) {
        auto tcp = TcpClient::open(port);
        if (!tcp) return std::move(tcp.error()).context("TCP");
        channel = std::move(tcp.value());
    } else {
        auto ws = WsClient::open(port, path);
        if (!ws) return std::move(ws.error()).context("WebSocket");
        channel = std::move(ws.value());
    }
    RfbClient viewer(*channel);
    auto init = viewer.handshake(kPassword);
    if (!init) return std::move(init.error()).context("RFB");
    Figures f;

    // Throughput: one full-screen update after the other for 3 s.
    uint64_t bytes = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::seconds(3);
    while (Clock::now() < until) {
        if (auto r = viewer.request_update(false, 0, 0, init->width, init->height); !r) return std::move(r.error());
        auto u = viewer.read_update();
        if (!u) return std::move(u.error()).context("update");
        bytes += u->bytes;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    f.megabytes_per_second = static_cast<double>(bytes) / secs / 1e6;

    {
        std::vector<double> ms;
        for (int i = 0; i < 1000; ++i) {
            auto t0 = Clock::now();
            if (auto r = viewer.request_update(false, 5, 5, 1, 1); !r) return std::move(r.error());
            if (auto u = viewer.read_update(); !u) return std::move(u.error()).context("pixel");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        f.pixel_median_ms = ms[ms.size() / 2];
        f.pixel_p90_ms = ms[ms.size() * 9 / 10];
    }

    if (with_keys) {
        // Round trip: key down and up with an incremental request in one
        // frame; the xterm's echo comes back as the answering update.
        // The pointer over the xterm gives it the keyboard (no window manager).
        if (auto r = viewer.pointer(0, 40, 40); !r) return std::move(r.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<double> ms;
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> frame;
            uint32_t sym = 0x61 + static_cast<uint32_t>(i % 26);
            for (uint8_t down : {1, 0}) frame.insert(frame.end(), {4, down, 0, 0, 0, 0, 0, static_cast<uint8_t>(sym)});
            frame.insert(frame.end(),
                         {3, 1, 0, 0, 0, 0, static_cast<uint8_t>(init->width >> 8), static_cast<uint8_t>(init->width),
                          static_cast<uint8_t>(init->height >> 8), static_cast<uint8_t>(init->height)});
            auto t0 = Clock::now();
            if (auto r = viewer.send(frame); !r) return std::move(r.error());
            auto u = viewer.read_update();
            if (!u) return std::move(u.error()).context("key answer");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // Let the terminal finish drawing, then collect whatever changed
            // since: an incremental request for the screen together with a
            // forced 1x1 pixel is always answered, by one update holding both.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<uint8_t> sync{3,
                                      1,
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<uint8_t>(init->width >> 8),
                                      static_cast<uint8_t>(init->width),
                                      static_cast<uint8_t>(init->height >> 8),
                                      static_cast<uint8_t>(init->height)};
            uint16_t x = static_cast<uint16_t>(init->width - 1), y = static_cast<uint16_t>(init->height - 1);
            sync.insert(sync.end(), {3, 0, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x),
                                     static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y), 0, 1, 0, 1});
            if (auto r = viewer.send(sync); !r) return std::move(r.error());
            if (auto r = viewer.read_update(); !r) return std::move(r.error()).context("sync");
        }
        std::sort(ms.begin(), ms.end());
        f.rtt_median_ms = ms[ms.size() / 2];
        f.rtt_p90_ms = ms[ms.size() * 9 / 10];
        f.has_rtt = true;
    }
    return f;
}

void print(const char* who, const Figures& f) {
    std::printf("%-12s %10.1f MB/s   %8.3f / %6.3f ms", who, f.megabytes_per_second, f.pixel_median_ms, f.pixel_p90_ms);
    if (f.has_rtt)
        std::printf("   %8.3f / %6.3f ms\n", f.rtt_median_ms, f.rtt_p90_ms);
    else
        std::printf("   (no xterm)\n");
}

}  // namespace

// Through a tunnel: our bridge over the in-process tunnel, websockify over a
// second wireguard-go peer (the kernel's TCP), both to Xvnc behind the plant's
// wireguard-go. Runs in the program namespace the caller has entered.
int tunnel_round(testbed::TunnelBed& tb) {
    auto warm = tb.reference_stream(1);  // brings the second peer up
    if (!warm) {
        std::printf("vnc bench: tunnel: %s\n", warm.error().text().c_str());
        return 1;
    }
    plants::Plant plant{"t1", "Anlage", tb.program_config(), "10.8.0.1", 5900, kPassword, std::nullopt, {}, {}};
    ConnectBed bed({plant}, false);
    uint16_t ws_port = free_port();
    auto websockify = testbed::Process::start({"websockify", "127.0.0.1:" + std::to_string(ws_port), "10.8.0.1:5900"},
                                              {}, "/dev/null");
    if (!websockify) {
        std::printf("vnc bench: websockify: %s\n", websockify.error().text().c_str());
        return 1;
    }
    for (int i = 0; i < 100 && port_refuses(ws_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Figures ours, theirs;
    for (int round = 0; round < 3; ++round) {
        auto c = bed.open(R"({"plantId":"t1"})");
        auto a = measure(c.ws_port, c.path, false);
        auto b = measure(ws_port, "/", false);
        if (!a || !b) {
            std::printf("vnc bench: tunnel: %s\n", (!a ? a.error() : b.error()).text().c_str());
            return 1;
        }
        if (round == 0) continue;
        ours.megabytes_per_second = std::max(ours.megabytes_per_second, a->megabytes_per_second);
        theirs.megabytes_per_second = std::max(theirs.megabytes_per_second, b->megabytes_per_second);
        ours.pixel_median_ms = a->pixel_median_ms;
        ours.pixel_p90_ms = a->pixel_p90_ms;
        theirs.pixel_median_ms = b->pixel_median_ms;
        theirs.pixel_p90_ms = b->pixel_p90_ms;
    }
    std::printf("\nThrough WireGuard, Xvnc 1280x800x24 behind wireguard-go in a network namespace\n");
    print("ours (in-process tunnel)", ours);
    print("websockify (wireguard-go + Linux TCP)", theirs);
    std::printf("throughput ours / websockify: %.2fx; small-frame round trip ours / websockify: %.2fx\n",
                ours.megabytes_per_second / theirs.megabytes_per_second, ours.pixel_median_ms / theirs.pixel_median_ms);
    return 0;
}

int main() {
    for (const char* p : {"Xvnc", "vncpasswd", "websockify"})
        if (!testbed::has_program(p)) {
            std::printf("vnc bench skipped: %s is not installed\n", p);
            return 0;
        }
    // With a tunnel bed, everything runs in its program namespace (entered
    // before any thread starts), the loopback figures too.
    std::unique_ptr<testbed::TunnelBed> tunnel_bed;
    std::string no_tunnel;
    if (auto missing = testbed::TunnelBed::missing_requirement()) {
        no_tunnel = *missing;
    } else if (auto created = testbed::TunnelBed::create(); !created) {
        no_tunnel = created.error().text();
    } else {
        tunnel_bed = std::move(created).value();
        auto dir = std::filesystem::temp_directory_path() / ("vtr-vnc-bench-" + std::to_string(::getpid()));
        if (auto r = start_plant_xvnc(*tunnel_bed, kPassword, "1280x800", dir); !r) {
            no_tunnel = r.error().text();
            tunnel_bed.reset();
        } else if (auto e = tunnel_bed->enter_program_namespace(); !e) {
            no_tunnel = e.error().text();
            tunnel_bed.reset();
        }
    }
    bool with_keys = testbed::has_program("xterm");
    auto xvnc = Xvnc::start(kPassword, "1920x1080", with_keys);
    if (!xvnc) {
        std::printf("vnc bench: %s\n", xvnc.error().text().c_str());
        return 1;
    }

    // Ours: connect through a loopback tunnel record, as the tests do.
    ConnectBed bed({vnc_plant("p1", (*xvnc)->port(), kPassword)}, false);
    bed.seed_route("p1");

    uint16_t ws_port = free_port();
    auto websockify = testbed::Process::start(
        {"websockify", "127.0.0.1:" + std::to_string(ws_port), "127.0.0.1:" + std::to_string((*xvnc)->port())}, {},
        "/dev/null");
    if (!websockify) {
        std::printf("vnc bench: websockify: %s\n", websockify.error().text().c_str());
        return 1;
    }
    for (int i = 0; i < 100 && port_refuses(ws_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::printf("VNC bridge, Xvnc 1920x1080x24, Raw updates, loopback\n");
    std::printf("%-12s %15s   %-19s   %s\n", "", "server->viewer", "1x1 update RTT", "key echo RTT (xterm)");
    std::printf("%-12s %15s   %-19s   %s\n", "", "", "p50 / p90", "p50 / p90");
    auto direct = measure((*xvnc)->port(), "", false);
    if (!direct) {
        std::printf("vnc bench: direct: %s\n", direct.error().text().c_str());
        return 1;
    }
    Figures ours, theirs;
    for (int round = 0; round < 3; ++round) {
        // Alternating, so neither side gets a warmer server.
        auto c = bed.open(R"({"plantId":"p1"})");
        auto a = measure(c.ws_port, c.path, with_keys);
        auto b = measure(ws_port, "/", with_keys);
        if (!a || !b) {
            std::printf("vnc bench: %s\n", (!a ? a.error() : b.error()).text().c_str());
            return 1;
        }
        // The best of three rounds each, after a first one to warm up.
        if (round == 0) continue;
        if (a->megabytes_per_second > ours.megabytes_per_second) ours.megabytes_per_second = a->megabytes_per_second;
        if (b->megabytes_per_second > theirs.megabytes_per_second)
            theirs.megabytes_per_second = b->megabytes_per_second;
        ours.has_rtt = a->has_rtt;
        theirs.has_rtt = b->has_rtt;
        ours.pixel_median_ms = a->pixel_median_ms;
        ours.pixel_p90_ms = a->pixel_p90_ms;
        theirs.pixel_median_ms = b->pixel_median_ms;
        theirs.pixel_p90_ms = b->pixel_p90_ms;
        ours.rtt_median_ms = a->rtt_median_ms;
        ours.rtt_p90_ms = a->rtt_p90_ms;
        theirs.rtt_median_ms = b->rtt_median_ms;
        theirs.rtt_p90_ms = b->rtt_p90_ms;
    }
    print("direct TCP", *direct);
    print("our bridge", ours);
    print("websockify", theirs);
    bool fast = ours.megabytes_per_second >= theirs.megabytes_per_second;
    std::printf("goal throughput >= websockify: %s (%.2fx)\n", fast ? "met" : "MISSED",
                ours.megabytes_per_second / theirs.megabytes_per_second);
    bool quick = ours.pixel_median_ms <= theirs.pixel_median_ms / 2;
    std::printf("goal small-frame round trip <= half of websockify's: %s (%.2fx)\n", quick ? "met" : "MISSED",
                ours.pixel_median_ms / theirs.pixel_median_ms);
    std::printf("small-frame time added to a direct connection: ours %.3f ms, websockify %.3f ms (%.2fx)\n",
                ours.pixel_median_ms - direct->pixel_median_ms, theirs.pixel_median_ms - direct->pixel_median_ms,
                (ours.pixel_median_ms - direct->pixel_median_ms) / (theirs.pixel_median_ms - direct->pixel_median_ms));
    if (ours.has_rtt)
        std::printf("key echo round trip: %.2fx of websockify's (mostly the terminal's and the server's own time)\n",
                    ours.rtt_median_ms / theirs.rtt_median_ms);
    if (!tunnel_bed) {
        std::printf("\nthrough the tunnel: not measured (%s)\n", no_tunnel.c_str());
        return 0;
    }
    int rc = tunnel_round(*tunnel_bed);
    std::fflush(stdout);
    tunnel_bed.reset();
    _exit(rc);
}
