// The camera proxy through the in-process tunnel: cameras in the "plant"
// namespace behind wireguard-go (a small Python server: an endless MJPEG
// stream and single JPEGs, every picture stamped with the monotonic clock
// when it is sent), viewers on this side reading the proxy's pictures.
//   - live relay: pictures per second, CPU of this process per picture, and
//     the added latency (stamp to arrival through the proxy, less the same
//     through a device link without the proxy), one camera and eight;
//   - snapshot series: the same at the live pace (200 ms), and unpaced.
// Arguments: seconds per run (default 5), picture size in KiB (default 100),
// camera frames per second (default 25; 0 sends as fast as it can).
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "camera/client.hpp"
#include "camera/proxy.hpp"
#include "measure.hpp"
#include "runtime/runtime.hpp"
#include "testbed/loopback.hpp"
#include "testbed/tunnel_bed.hpp"
#include "tunnel/ensure_tunnel.hpp"
#include "tunnel/wg_config.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using vtr::ErrorChain;
using vtr::Result;
using vtr::testbed::TunnelBed;

namespace {

using vtr::bench::own_cpu_seconds;
using vtr::bench::run;

// The server text below has the same number written into it, so the two must change together.
constexpr int kCameraPort = 8080;

// A picture is exactly `size` bytes: the two-byte JPEG start marker, a 23-byte stamp ("T=", 20
// digits, ";"), zeros, and the two-byte end marker. For 100 KiB that is 2 + 23 + 102373 + 2 =
// 102400. The zeros cannot be mistaken for a stamp. A stream sleeps 1/fps after each picture, so
// 25 means 40 ms plus the time of the write. Paths other than the MJPEG one get a single picture
// with its own fresh stamp.
const char* const kCameraServer = R"PY(
import http.server, socketserver, sys, time
size, fps = int(sys.argv[1]) * 1024, float(sys.argv[2])
def picture():
    stamp = b'T=%020d;' % time.monotonic_ns()
    return b'\xff\xd8' + stamp + b'\x00' * (size - len(stamp) - 4) + b'\xff\xd9'
class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith('/axis-cgi/mjpg/video.cgi'):
            self.send_response(200)
            self.send_header('Content-Type', 'multipart/x-mixed-replace; boundary=b')
            self.end_headers()
            try:
                while True:
                    p = picture()
                    self.wfile.write(b'--b\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n' % len(p) + p + b'\r\n')
                    self.wfile.flush()
                    if fps > 0: time.sleep(1 / fps)
            except Exception:
                pass
        else:
            p = picture()
            self.send_response(200)
            self.send_header('Content-Type', 'image/jpeg')
            self.send_header('Content-Length', str(len(p)))
            self.end_headers()
            self.wfile.write(p)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(('0.0.0.0', 8080), Camera).serve_forever()
)PY";

// Has to be the clock the server stamps with: on Linux, steady_clock and Python's monotonic_ns
// both read CLOCK_MONOTONIC, which is why a difference between two processes means something here.
std::int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Counts the stamped pictures in a byte stream and their latencies.
struct PictureCounter {
    // Held by the reading side in feed() and by the main thread in reset() and summarise(), which
    // run while pictures are still arriving.
    std::mutex mutex;
    // The end of the stream so far, kept because a stamp can be split between two reads.
    std::string pending;
    std::uint64_t pictures = 0;
    std::uint64_t bytes = 0;
    // One entry per counted picture, in milliseconds from the stamp to the feed() call that
    // completed it.
    std::vector<double> latency_ms;

    // Leaves `pending` alone: a stamp that is half received at this moment is still recognised
    // when its rest arrives, and is counted in the new period.
    void reset() {
        std::lock_guard lock(mutex);
        pictures = bytes = 0;
        latency_ms.clear();
    }

    // Takes chunks cut at arbitrary places. A picture counts as soon as its stamp is complete, not
    // when its last byte is in, so the latency is that of the picture's beginning.
    void feed(const char* data, std::size_t n) {
        std::lock_guard lock(mutex);
        bytes += n;
        pending.append(data, n);
        for (;;) {
            auto t = pending.find("T=");
            // A full stamp is 23 bytes from its "T". With fewer at hand, the search stops and
            // repeats when the next chunk has been appended.
            if (t == std::string::npos || pending.size() < t + 23) break;
            // The semicolon belongs at offset 22, after "T=" and 20 digits. A chance "T="
            // elsewhere in the stream fails this test and is passed over.
            if (pending[t + 22] == ';') {
                const std::int64_t sent = std::strtoll(pending.c_str() + t + 2, nullptr, 10);
                latency_ms.push_back((now_ns() - sent) / 1e6);
                ++pictures;
            }
            // Drops everything up to and including this "T=", whether it was a stamp or not, so
            // each turn of the loop makes progress and no stamp is counted twice.
            pending.erase(0, t + 2);
        }
        // 64 bytes are more than a stamp's 23, so an unfinished one at the end survives, while the
        // pictures' padding does not pile up in memory.
        if (pending.size() > 64) pending.erase(0, pending.size() - 64);
    }
};

// One viewer of the proxy on a thread: follows the redirect, then reads
// until `stop`.
void view(std::uint16_t port, std::string target, std::atomic<bool>& stop, PictureCounter& counter) {
    // Sent twice, first to the proxy's port and then to the port named in the redirect. Only the
    // port is taken from the Location header; the path stays the same.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = vtr::testbed::connect_loopback(port);
    if (fd < 0) return;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char buf[65536];
    // Reads until the other side closes, so the first answer has to end its connection. The whole
    // head is then in `head`, however it was split.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) head.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto at = head.find("Location: http://127.0.0.1:");
    if (at == std::string::npos) return;
    fd = vtr::testbed::connect_loopback(static_cast<std::uint16_t>(std::atoi(head.c_str() + at + 27)));
    if (fd < 0) return;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // Waking every 100 ms lets the thread see `stop` even when no picture arrives; otherwise
        // the join in through_proxy could hang on a silent stream.
        if (::poll(&p, 1, 100) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        counter.feed(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// The camera's stream read directly through a device link, no proxy.
asio::awaitable<void> direct(std::shared_ptr<vtr::camera::CameraClient> client, std::atomic<bool>& stop,
                             PictureCounter& counter) {
    // This coroutine runs on the network thread, so its reading is part of the process CPU, as the
    // viewer threads' reading is in the proxy runs.
    auto answer = co_await vtr::camera::camera_get(client, "/axis-cgi/mjpg/video.cgi");
    if (!answer) co_return;
    std::vector<std::uint8_t> buf(65536);
    // `stop` is looked at between reads only: a read that is waiting ends with the next data, an
    // error or the end of the stream.
    while (!stop.load()) {
        auto n = co_await answer->body.read_some(buf);
        if (!n || *n == 0) co_return;
        counter.feed(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Totals over all cameras of a run, not figures per camera: eight cameras at 25 pictures per
// second show up as about 200.
struct Figures {
    double pictures_per_second = 0;
    double megabytes_per_second = 0;
    double cpu_ms_per_picture = 0;
    double latency_median_ms = 0;
    double latency_p90_ms = 0;
};

// Called while the readers still run, hence the lock on each counter. `cpu` is in seconds and
// covers the same period as `seconds`.
Figures summarise(std::vector<PictureCounter>& counters, double seconds, double cpu) {
    Figures f;
    std::uint64_t pictures = 0, bytes = 0;
    std::vector<double> all;
    for (auto& c : counters) {
        std::lock_guard lock(c.mutex);
        pictures += c.pictures;
        bytes += c.bytes;
        all.insert(all.end(), c.latency_ms.begin(), c.latency_ms.end());
    }
    f.pictures_per_second = pictures / seconds;
    f.megabytes_per_second = bytes / seconds / 1e6;
    // 0.5 s of CPU over 1000 pictures gives 0.5 ms each. A run without pictures reports 0 instead
    // of dividing by zero.
    f.cpu_ms_per_picture = pictures ? cpu * 1000 / pictures : 0;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Latencies of all cameras are pooled before sorting. With 1000 samples these are the
        // entries at index 500 and 900; with a single sample both are index 0.
        f.latency_median_ms = all[all.size() / 2];
        f.latency_p90_ms = all[all.size() * 9 / 10];
    }
    return f;
}

Figures through_proxy(const vtr::camera::LocalCameraProxy& proxy, const std::string& mode, int cameras,
                      double seconds) {
    std::atomic<bool> stop{false};
    // Created at its final size: a PictureCounter holds a mutex and cannot be moved, and the
    // viewers keep references to the elements.
    std::vector<PictureCounter> counters(static_cast<std::size_t>(cameras));
    std::vector<std::thread> viewers;
    // The token is whatever follows the last slash of the base URL, and it becomes the first part
    // of each viewer's path.
    const std::string token = proxy.base_url().substr(proxy.base_url().rfind('/') + 1);
    for (int i = 0; i < cameras; ++i)
        viewers.emplace_back(view, proxy.port(), "/" + token + "/" + mode + "/c" + std::to_string(i), std::ref(stop),
                             std::ref(counters[static_cast<std::size_t>(i)]));
    std::this_thread::sleep_for(milliseconds(500));  // the streams start
    // Pictures from the start-up are thrown away, so the counts belong to the same period as the
    // CPU reading that follows.
    for (auto& c : counters) c.reset();
    const double cpu0 = own_cpu_seconds();
    std::this_thread::sleep_for(duration<double>(seconds));
    const double cpu = own_cpu_seconds() - cpu0;
    // Taken before `stop` is set, so that pictures arriving during the shutdown do not enter a
    // period already measured.
    Figures f = summarise(counters, seconds, cpu);
    stop = true;
    // The threads refer to `stop` and `counters`, which are locals here, so they must have ended
    // before the return.
    for (auto& v : viewers) v.join();
    return f;
}

// The baseline for through_proxy: same warm-up, same period and same sums, but the readers are
// coroutines on the network thread. It uses the first `cameras` clients, so there must be at least
// that many.
Figures without_proxy(const std::vector<std::shared_ptr<vtr::camera::CameraClient>>& clients, int cameras,
                      double seconds) {
    std::atomic<bool> stop{false};
    std::vector<PictureCounter> counters(static_cast<std::size_t>(cameras));
    std::vector<std::future<void>> readers;
    for (int i = 0; i < cameras; ++i)
        readers.push_back(
            asio::co_spawn(vtr::runtime::network_thread(),
                           direct(clients[static_cast<std::size_t>(i)], stop, counters[static_cast<std::size_t>(i)]),
                           asio::use_future));
    std::this_thread::sleep_for(milliseconds(500));
    for (auto& c : counters) c.reset();
    const double cpu0 = own_cpu_seconds();
    std::this_thread::sleep_for(duration<double>(seconds));
    const double cpu = own_cpu_seconds() - cpu0;
    Figures f = summarise(counters, seconds, cpu);
    stop = true;
    for (auto& r : readers) r.wait_for(seconds * 1s);
    return f;
}

void print(const char* what, int cameras, const Figures& f) {
    std::printf(
        "%-34s %d camera%s: %7.1f pictures/s %7.1f MB/s  CPU %.3f ms/picture  latency median %.2f ms, p90 %.2f ms\n",
        what, cameras, cameras == 1 ? " " : "s", f.pictures_per_second, f.megabytes_per_second, f.cpu_ms_per_picture,
        f.latency_median_ms, f.latency_p90_ms);
}

// Does not return: the int is there so that callers can write `return fail(...)`. _exit does not
// flush stdio, so that is done by hand first.
int fail(const std::string& why) {
    std::fprintf(stderr, "camera_bench: %s\n", why.c_str());
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int kib = argc > 2 ? std::atoi(argv[2]) : 100;
    const double fps = argc > 3 ? std::atof(argv[3]) : 25;
    if (auto missing = TunnelBed::missing_requirement()) return fail("skipped: " + *missing);
    auto bed = TunnelBed::create();
    if (!bed) return fail(bed.error().text());
    auto& b = *bed.value();
    if (auto r = b.serve({"python3", "-c", kCameraServer, std::to_string(kib), std::to_string(fps)}); !r)
        return fail(r.error().text());
    if (auto r = b.enter_program_namespace(); !r) return fail(r.error().text());
    std::this_thread::sleep_for(milliseconds(500));

    auto config = vtr::tunnel::parse_wg_config(b.program_config());
    if (!config) return fail(config.error().text());
    auto route = run(vtr::tunnel::ensure_tunnel(config.value(), false, vtr::tunnel::TunnelLimits{}));
    if (!route) return fail(route.error().text());

    // Eight entries that differ only in id and name and all lead to the one Python server. The ids
    // c0 to c7 are the ones through_proxy puts into its paths, so both must keep the same pattern.
    auto cameras_of = [&](vtr::plants::CameraVendor vendor) {
        std::vector<vtr::plants::Camera> list;
        for (int i = 0; i < 8; ++i) {
            vtr::plants::Camera c;
            c.id = "c" + std::to_string(i);
            c.name = "Kamera " + std::to_string(i);
            c.vendor = vendor;
            c.host = TunnelBed::kPlantTunnelAddress;
            c.port = kCameraPort;
            list.push_back(c);
        }
        return list;
    };
    std::printf("pictures of %d KiB, camera stream at %s fps, %.0f s per run, through the in-process tunnel\n", kib,
                fps > 0 ? std::to_string(static_cast<int>(fps)).c_str() : "unlimited", seconds);

    // Made once and used again for both camera counts; without_proxy picks from the front of this
    // list.
    std::vector<std::shared_ptr<vtr::camera::CameraClient>> clients;
    for (const auto& c : cameras_of(vtr::plants::CameraVendor::Axis))
        clients.push_back(std::make_shared<vtr::camera::CameraClient>(c, *vtr::camera::camera_address(c), *route));

    // Eight is the upper limit, as cameras_of makes no more.
    for (int n : {1, 8}) {
        vtr::camera::ProxyOptions options;
        options.logout_executor = vtr::runtime::runtime().get_executor();
        auto proxy = vtr::camera::LocalCameraProxy::start(*route, options);
        if (!proxy) return fail(proxy.error().text());
        (*proxy)->set_cameras(cameras_of(vtr::plants::CameraVendor::Axis));
        print("device link, no proxy", n, without_proxy(clients, n, seconds));
        print("live relay", n, through_proxy(**proxy, "live", n, seconds));

        // Vendor "Other" has no stream: live is a snapshot series.
        (*proxy)->set_cameras(cameras_of(vtr::plants::CameraVendor::Other));
        print("snapshot series, 200 ms", n, through_proxy(**proxy, "live", n, seconds));
        // The paced proxy is let go before the next one starts, as work it did later would be
        // counted in the CPU of the unpaced run.
        proxy.value().reset();

        // The options are handed over at start(), so the changed interval goes to a second proxy.
        options.stream.live_interval = milliseconds(0);
        auto unpaced = vtr::camera::LocalCameraProxy::start(*route, options);
        if (!unpaced) return fail(unpaced.error().text());
        (*unpaced)->set_cameras(cameras_of(vtr::plants::CameraVendor::Other));
        print("snapshot series, unpaced", n, through_proxy(**unpaced, "live", n, seconds));
    }

    // The clients hold the route through the tunnel, so they are released before the test bed is
    // taken down.
    clients.clear();
    bed.value().reset();  // removes the namespaces; _exit skips destructors
    std::fflush(nullptr);
    _exit(0);
}
