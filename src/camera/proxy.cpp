#include "camera/proxy.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "camera/picture_stream.hpp"
#include "camera/snapshot.hpp"
#include "link/open_link.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "runtime/accept_loop.hpp"
#include "runtime/end_signal.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "text/ascii.hpp"
#include "text/percent.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kRelayBuffer = 8192;
constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Ends one picture on request.
using StreamEnd = runtime::EndSignal;
using runtime::unless_ended;

struct CameraListener {
    std::uint16_t port = 0;
    runtime::TaskHandle accept;
};

}  // namespace

struct LocalCameraProxy::Shared {
    // The first path segment of each request must equal this; picture_request refuses the others.
    std::string token;
    StreamLimits limits;
    // Cleared when the proxy goes; snapshot_series looks at it before each new picture.
    std::atomic<bool> running{true};

    // Lookups share the lock; replacing the whole map takes it exclusively.
    mutable std::shared_mutex clients_mutex;
    std::unordered_map<std::string, std::shared_ptr<CameraClient>> clients;

    struct Stream {
        // "{mode}/{camera id}{query}": the picture as the page names it.
        std::string picture;
        // Weak, because the connection owns its StreamEnd. An expired entry is a picture whose
        // connection has finished; it stays in the map until register_stream sweeps it or its end
        // request erases it.
        std::weak_ptr<StreamEnd> end;
    };
    mutable std::mutex streams_mutex;
    // By camera id.
    std::multimap<std::string, Stream> streams;
    // Pictures the page dropped before their request arrived, oldest first;
    // such a picture is ended as soon as it begins.
    std::deque<std::string> dropped_early;

    mutable std::mutex listeners_mutex;
    std::map<std::string, CameraListener> listeners;

    // Returns a share of the client, so a running picture keeps its camera even after set_cameras
    // has replaced the map.
    std::shared_ptr<CameraClient> lookup(const std::string& id) const {
        std::shared_lock lock(clients_mutex);
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second;
    }

    std::optional<std::uint16_t> listener_port(const std::string& id) const {
        std::lock_guard lock(listeners_mutex);
        auto it = listeners.find(id);
        if (it == listeners.end()) return std::nullopt;
        return it->second.port;
    }

    // Ends the camera's older pictures and registers `end` as its newest;
    // ends `end` too when the page has dropped that picture already.
    void register_stream(const std::string& id, const std::string& picture, const std::shared_ptr<StreamEnd>& end) {
        // The older ends are collected under the lock and called after it, which keeps the locked
        // part to map work.
        std::vector<std::shared_ptr<StreamEnd>> older;
        bool dropped = false;
        {
            std::lock_guard lock(streams_mutex);
            for (auto it = streams.begin(); it != streams.end();) {
                // The sweep covers the entries of all cameras, not only this one, so finished
                // pictures do not pile up.
                auto s = it->second.end.lock();
                if (!s) {
                    it = streams.erase(it);
                    continue;
                }
                if (it->first == id) {
                    older.push_back(std::move(s));
                    it = streams.erase(it);
                    continue;
                }
                ++it;
            }
            if (auto d = std::find(dropped_early.begin(), dropped_early.end(), picture); d != dropped_early.end()) {
                // One remembered drop stops one picture: it is used up here, and the picture is
                // not registered at all. The camera's older pictures are ended all the same.
                dropped_early.erase(d);
                dropped = true;
            } else {
                streams.emplace(id, Stream{picture, end});
            }
        }
        for (auto& s : older) s->end();
        if (dropped) end->end();
    }

    // Ends the picture that the page has dropped; one that has not arrived
    // yet is remembered (the latest kDroppedEarly of them).
    void end_picture(const std::string& id, const std::string& picture) {
        static constexpr std::size_t kDroppedEarly = 64;
        std::shared_ptr<StreamEnd> found;
        {
            std::lock_guard lock(streams_mutex);
            auto [from, to] = streams.equal_range(id);
            for (auto it = from; it != to; ++it) {
                // The name includes the query, so an end meant for an older picture of this camera
                // does not hit a newer one with another query.
                if (it->second.picture != picture) continue;
                found = it->second.end.lock();
                streams.erase(it);
                break;
            }
            if (!found) {
                dropped_early.push_back(picture);
                // Added first and then trimmed: the 65th name pushes out the oldest.
                if (dropped_early.size() > kDroppedEarly) dropped_early.pop_front();
            }
        }
        if (found) found->end();
    }

    void end_all_streams() {
        std::multimap<std::string, Stream> all;
        {
            std::lock_guard lock(streams_mutex);
            // Swapped out whole, so the ends are called without the lock.
            all.swap(streams);
        }
        for (auto& [id, stream] : all)
            if (auto s = stream.end.lock()) s->end();
    }
};

std::optional<PictureRequest> picture_request(const HttpHead& head, const std::string& token) {
    auto words = split_white_space(head.start_line);
    std::string_view method = words.size() > 0 ? words[0] : std::string_view();
    std::string_view target = words.size() > 1 ? words[1] : std::string_view();
    if (method != "GET") return std::nullopt;
    const std::size_t q = std::min(target.find('?'), target.size());
    std::string_view path = target.substr(0, q);
    while (path.starts_with('/')) path.remove_prefix(1);
    std::vector<std::string_view> segments;
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    const bool end = segments.size() == 4 && segments[1] == "end";
    if (end) segments.erase(segments.begin() + 1);
    if (segments.size() != 3 || (segments[1] != "live" && segments[1] != "grid") || segments[0] != token)
        return std::nullopt;
    return PictureRequest{std::string(segments[1]), std::string(segments[2]), text::percent_decode_strict(segments[2]),
                          std::string(target.substr(q)), end};
}

namespace {

using Shared = LocalCameraProxy::Shared;

// What one picture connection did, for how it ends.
struct StreamState {
    // Set just before the multipart head is written. Until then the connection has no body that a
    // boundary could close.
    bool multipart_sent = false;
    // How the body ends: the bytes that close it, none when only closing the
    // connection can end it.
    std::optional<std::string> closing;
    // Present only while a chunked body is relayed; `closing` must then be wrapped into a chunk
    // first.
    std::optional<ChunkTracker> chunks;
    // After a failed write it is unknown where the viewer's stream stands, so nothing more is
    // added to it.
    bool write_failed = false;
};

void log_proxy_error(const ErrorChain& e) { log::get(log::kCamera)->debug("Kamera-Proxy: {}", e.text()); }

// Returns a value only so that unless_ended can wrap it in an optional; an empty result there
// means that the picture was ended during the pause.
asio::awaitable<bool> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
}

// Reads from the viewer until it closes its side or the connection fails: a
// viewer that has gone is noticed even while the camera sends nothing.
asio::awaitable<void> viewer_gone(link::DeviceLink& viewer) {
    std::vector<std::uint8_t> buf(512);
    for (;;) {
        auto n = co_await viewer.read_some(buf);
        if (!n || *n == 0) co_return;
    }
}

// Returns once the picture has been ended and `drain` has passed since;
// returns at once when cancelled before.
asio::awaitable<void> drain_limit(StreamEnd& end, milliseconds drain) {
    co_await end.wait();
    if (!end.ended()) co_return;
    co_await sleep_for(drain);
}

ErrorChain undrained(milliseconds drain) {
    return ErrorChain("der Betrachter hat " + std::to_string(drain.count()) +
                      " ms nach dem Ende des Bildes nichts mehr abgenommen");
}

// Waits (camera exchanges, pauses) end early when the picture is ended;
// writes to the viewer are never cut short by that, so the closing boundary
// always follows a whole part. (Only a viewer that has not taken a write
// within the drain limit after the end is given up, by the connection.)
asio::awaitable<void> snapshot_series(link::DeviceLink& viewer, std::shared_ptr<CameraClient> client,
                                      std::shared_ptr<Shared> shared, milliseconds interval, StreamEnd& end,
                                      StreamState& st) {
    // The first picture is fetched before any head is written, so that a camera that fails can
    // still be answered with 502. Afterwards a failure can only be logged and retried.
    auto first = co_await unless_ended(end, fetch_snapshot(client));
    if (!first) co_return;
    if (!*first) {
        if (auto sent = co_await send_bad_gateway(viewer, first->error()); !sent) log_proxy_error(sent.error());
        co_return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(kFrameBoundary) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    // The head and the first part go out in one write.
    head += mjpeg_part(std::string_view(reinterpret_cast<const char*>((*first)->data()), (*first)->size()));
    st.multipart_sent = true;
    // No line break in front, because each mjpeg_part already ends with one.
    st.closing = "--" + std::string(kFrameBoundary) + "--\r\n";
    if (auto sent = co_await write_text(viewer, head); !sent) {
        st.write_failed = true;
        co_return log_proxy_error(sent.error());
    }
    for (;;) {
        if (!shared->running.load() || end.ended()) co_return;
        // Taken before the fetch, so that the camera's answer time and the write count towards the
        // interval.
        const auto start = Clock::now();
        auto picture = co_await unless_ended(end, fetch_snapshot(client));
        if (!picture) co_return;
        if (!*picture) {
            log::get(log::kCamera)->debug("{}", picture->error().text());
            // A failed fetch may return at once; without this pause the loop would ask the camera
            // again without a break.
            if (!co_await unless_ended(end, sleep_for(shared->limits.failure_pause))) co_return;
            continue;
        }
        auto part = mjpeg_part(std::string_view(reinterpret_cast<const char*>((*picture)->data()), (*picture)->size()));
        if (auto sent = co_await write_text(viewer, part); !sent) {
            st.write_failed = true;
            co_return log_proxy_error(sent.error());
        }
        const auto spent = Clock::now() - start;
        // With an interval of 1000 ms and 300 ms spent, the pause is 700 ms. When fetch and write
        // took longer than the interval, the next picture follows at once.
        if (spent < interval &&
            !co_await unless_ended(end, sleep_for(std::chrono::duration_cast<milliseconds>(interval - spent))))
            co_return;
    }
}

// Passes the camera's body on byte by byte without parsing the parts. Only the type and the
// transfer coding are taken over from its head; a Content-Length is left out, as a closing
// boundary may add bytes.
asio::awaitable<void> relay(link::DeviceLink& viewer, CameraResponse& answer, std::string content_type, StreamEnd& end,
                            StreamState& st) {
    const auto te = find_header(answer.head.headers, "Transfer-Encoding");
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n";
    // A chunked body is relayed as it is, so its header goes with it.
    if (te) {
        head += "Transfer-Encoding: " + std::string(*te) + "\r\n";
        // The coding that delimits the body stands last in the list, so "gzip, chunked" is tracked
        // as well.
        if (text::ascii_lower(text::trim_unicode_ws(*te)).ends_with("chunked")) st.chunks.emplace();
    }
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    st.multipart_sent = true;
    // Starts with a line break, because the camera's data may stop in the middle of a part, and a
    // boundary must begin on a new line.
    if (auto b = multipart_boundary(content_type)) st.closing = "\r\n--" + *b + "--\r\n";
    // Under a coding that is not tracked, plain bytes at the end would be read as part of it, so
    // only closing the connection can end the body.
    if (te && !st.chunks) st.closing.reset();
    if (auto sent = co_await write_text(viewer, head); !sent) {
        st.write_failed = true;
        co_return log_proxy_error(sent.error());
    }
    std::vector<std::uint8_t> buf(kRelayBuffer);
    for (;;) {
        // Bytes that arrived together with the camera's head come first, out of the reader's
        // buffer.
        auto n = co_await unless_ended(end, answer.body.read_some(buf));
        if (!n) co_return;
        if (!*n) co_return log_proxy_error(n->error());
        // The camera ended the stream itself. The caller still adds the closing boundary, unless
        // the tracker says that a chunked body is already complete.
        if (**n == 0) co_return;
        std::span<const std::uint8_t> data(buf.data(), **n);
        if (auto sent = co_await viewer.write_all(data); !sent) {
            st.write_failed = true;
            co_return log_proxy_error(sent.error());
        }
        // Fed only after the write succeeded, so the tracker describes what the viewer has
        // received.
        if (st.chunks) st.chunks->feed(data);
    }
}

// Tries the camera's own stream first and falls back to snapshots when it has no stream path,
// cannot be reached or answers with something other than a multipart body. Each fallback happens
// before anything is written to the viewer, so snapshot_series can still choose the head.
asio::awaitable<void> live(link::DeviceLink& viewer, std::shared_ptr<CameraClient> client,
                           std::shared_ptr<Shared> shared, StreamEnd& end, StreamState& st) {
    const auto interval = shared->limits.live_interval;
    auto paths = camera_paths(client->camera);
    if (!paths.stream) co_return co_await snapshot_series(viewer, client, shared, interval, end, st);
    auto answer = co_await unless_ended(end, camera_get(client, *paths.stream));
    if (!answer) co_return;
    if (!*answer) {
        log::get(log::kCamera)
            ->info("Kamera {}: MJPEG nicht verfügbar ({}), nutze Einzelbilder", client->camera.name,
                   answer->error().text());
        co_return co_await snapshot_series(viewer, client, shared, interval, end, st);
    }
    CameraResponse& r = **answer;
    const auto status = r.status();
    const auto type = find_header(r.head.headers, "Content-Type");
    const auto te = find_header(r.head.headers, "Transfer-Encoding");
    // Nothing the camera sent goes into the viewer's head unless it is a
    // clean header value.
    const bool clean = type && is_header_value(*type) && (!te || is_header_value(*te));
    if (status == 200 && clean && text::ascii_lower(*type).starts_with("multipart/"))
        co_return co_await relay(viewer, r, std::string(*type), end, st);
    log::get(log::kCamera)
        ->info("Kamera {}: kein MJPEG unter {} (HTTP {}), nutze Einzelbilder", client->camera.name, *paths.stream,
               status);
    // Closes the refused stream's connection before snapshots are asked for. r, type and te point
    // into the answer and must not be used below this line; status is a copy.
    answer.reset();
    co_return co_await snapshot_series(viewer, client, shared, interval, end, st);
}

asio::awaitable<void> serve_camera_stream(tcp::socket socket, std::shared_ptr<Shared> shared, bool redirect,
                                          runtime::WaitingSlot waiting) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    auto viewer = link::tcp_link(std::move(socket));
    BufferedReader reader(*viewer);
    auto head = co_await waiting.until_deadline(read_http_head(reader));
    if (!head || !*head || !**head) co_return;

    auto request = picture_request(***head, shared->token);
    if (!request) {
        if (auto sent = co_await send_text_response(*viewer, "403 Forbidden", "forbidden"); !sent)
            log_proxy_error(sent.error());
        co_return;
    }
    // Any of the proxy's ports takes an end; the camera may have left the list meanwhile.
    if (request->end) {
        shared->end_picture(request->camera_id.value_or(request->segment), request->picture());
        if (auto sent = co_await write_text(*viewer, kNoContent); !sent) log_proxy_error(sent.error());
        co_return;
    }
    auto client = request->camera_id ? shared->lookup(*request->camera_id) : nullptr;
    if (!client) {
        if (auto sent = co_await send_text_response(*viewer, "404 Not Found", "Kamera nicht gefunden"); !sent)
            log_proxy_error(sent.error());
        co_return;
    }
    if (redirect) {
        const std::string target = "/" + shared->token + "/" + request->mode + "/" + request->segment + request->query;
        if (auto port = shared->listener_port(*request->camera_id); port && is_header_value(target)) {
            const std::string answer =
                "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(*port) + target +
                "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
            if (auto sent = co_await write_text(*viewer, answer); !sent) log_proxy_error(sent.error());
            co_return;
        }
    }

    auto end = std::make_shared<StreamEnd>(ex);
    shared->register_stream(*request->camera_id, request->picture(), end);
    if (end->ended()) {
        if (auto sent = co_await write_text(*viewer, kNoContent); !sent) log_proxy_error(sent.error());
        co_return;
    }

    StreamState st;
    const bool is_live = request->mode == "live";
    auto stream = [&]() -> asio::awaitable<void> {
        if (is_live) co_return co_await live(*viewer, client, shared, *end, st);
        co_return co_await snapshot_series(*viewer, client, shared, shared->limits.grid_interval, *end, st);
    };
    auto served = [&]() -> asio::awaitable<bool> {
        auto outcome = co_await runtime::race(stream(), viewer_gone(*viewer));
        co_return outcome.index() == 0;
    };
    // While the picture runs, a write takes as long as the viewer does; once
    // it is ended (the proxy's end among the reasons), a viewer that has not
    // taken the write within the drain limit is given up, so that it no
    // longer holds the camera connection and the route.
    const auto drain = shared->limits.drain_after_end;
    auto bounded = co_await runtime::race(served(), drain_limit(*end, drain));
    if (bounded.index() == 1) log_proxy_error(undrained(drain));
    if (bounded.index() == 0 && std::get<0>(bounded) && st.multipart_sent && !st.write_failed) {
        std::optional<std::string> closing = st.closing;
        if (st.chunks) closing = st.closing ? st.chunks->ending(*st.closing) : std::nullopt;
        if (closing) {
            auto written = co_await runtime::race(write_text(*viewer, *closing), drain_limit(*end, drain));
            if (written.index() == 1) log_proxy_error(undrained(drain));
            if (written.index() == 0 && !std::get<0>(written)) log_proxy_error(std::get<0>(written).error());
        }
    }
    co_await viewer->shutdown_write();
}

void serve_on(std::shared_ptr<Shared> shared, bool redirect, tcp::socket socket, runtime::WaitingSlot waiting) {
    auto ex = socket.get_executor();
    runtime::spawn_task(ex, "Kamerabild",
                        serve_camera_stream(std::move(socket), std::move(shared), redirect, std::move(waiting)));
}

// Starts an accept loop on `listener`; the handle stops it.
runtime::TaskHandle start_accepting(runtime::LocalListener listener, std::shared_ptr<Shared> shared, bool redirect) {
    auto stop = listener.stop;
    std::weak_ptr<Shared> weak = shared;
    runtime::AcceptRules rules{log::kCamera, "Kamerabild-Verbindung", shared->limits.accept_pause,
                               shared->limits.request_head};
    runtime::spawn_task(runtime::relay_executor(), "Kamerabilder annehmen",
                        runtime::accept_connections(
                            std::move(listener),
                            [weak, redirect](tcp::socket s, tcp::endpoint, runtime::WaitingSlot waiting) {
                                if (auto sh = weak.lock()) serve_on(sh, redirect, std::move(s), std::move(waiting));
                            },
                            std::move(rules)));
    return runtime::TaskHandle(std::move(stop));
}

}  // namespace

// Content-Length counts the image alone; the line break after it belongs to the boundary that
// follows.
std::string mjpeg_part(std::string_view jpeg) {
    std::string out = "--" + std::string(kFrameBoundary) +
                      "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
    out += jpeg;
    out += "\r\n";
    return out;
}

Result<std::shared_ptr<LocalCameraProxy>> LocalCameraProxy::start(std::shared_ptr<tunnel::TunnelRoute> route,
                                                                  ProxyOptions options) {
    auto listener = runtime::bind_local_listener(runtime::relay_executor());
    if (!listener) return std::move(listener).error();
    std::shared_ptr<LocalCameraProxy> proxy(new LocalCameraProxy());
    proxy->route_ = std::move(route);
    proxy->options_ = std::move(options);
    proxy->port_ = listener->port;
    proxy->shared_ = std::make_shared<Shared>();
    proxy->shared_->token = platform::random_hex(32);
    proxy->shared_->limits = proxy->options_.stream;
    auto accept = start_accepting(std::move(listener).value(), proxy->shared_, true);
    proxy->accept_ = std::make_unique<runtime::TaskHandle>(std::move(accept));
    return proxy;
}

// First stops what brings in new work, then ends what is running, and releases the clients last.
// Each map is swapped out under its mutex and emptied after the lock is released, so no destructor
// of its contents runs while a mutex is held. Connections still finishing keep Shared through
// their own pointer and find its maps empty.
LocalCameraProxy::~LocalCameraProxy() {
    if (!shared_) return;
    shared_->running.store(false);
    accept_.reset();
    std::map<std::string, std::unique_ptr<WebProxy>> web;
    {
        std::lock_guard lock(web_mutex_);
        web.swap(web_proxies_);
    }
    web.clear();
    std::map<std::string, CameraListener> listeners;
    {
        std::lock_guard lock(shared_->listeners_mutex);
        listeners.swap(shared_->listeners);
    }
    listeners.clear();
    shared_->end_all_streams();
    std::unordered_map<std::string, std::shared_ptr<CameraClient>> clients;
    {
        std::unique_lock lock(shared_->clients_mutex);
        clients.swap(shared_->clients);
    }
}

void LocalCameraProxy::set_cameras(const std::vector<plants::Camera>& cameras) {
    std::unordered_map<std::string, std::shared_ptr<CameraClient>> fresh;
    for (const plants::Camera& camera : cameras) {
        auto addr = camera_address(camera);
        if (!addr) {
            log::get(log::kCamera)->warn("Kamera „{}“: '{}' ist keine gültige IP-Adresse", camera.name, camera.host);
            continue;
        }
        fresh[camera.id] =
            std::make_shared<CameraClient>(camera, *addr, route_, options_.logout_executor, options_.camera);
    }
    // The old clients are released outside the lock: a client's end may start its logout.
    {
        std::unique_lock lock(shared_->clients_mutex);
        fresh.swap(shared_->clients);
    }
    fresh.clear();

    // A listener per reachable camera; those of cameras that left go.
    std::map<std::string, CameraListener> gone;
    {
        std::lock_guard lock(shared_->listeners_mutex);
        auto& listeners = shared_->listeners;
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (!shared_->lookup(it->first)) {
                gone.insert(listeners.extract(it++));
                continue;
            }
            ++it;
        }
        std::vector<std::string> ids;
        {
            std::shared_lock lock2(shared_->clients_mutex);
            for (const auto& [id, c] : shared_->clients) ids.push_back(id);
        }
        for (const auto& id : ids) {
            if (listeners.count(id)) continue;
            // Without a listener of its own, the camera is served on the base URL's port.
            auto l = runtime::bind_local_listener(runtime::relay_executor());
            if (!l) continue;
            const std::uint16_t port = l->port;
            listeners.emplace(id, CameraListener{port, start_accepting(std::move(l).value(), shared_, false)});
        }
    }

    // Web proxies of cameras that left the list stop at once; a camera only
    // left out for its host keeps its proxy.
    std::map<std::string, std::unique_ptr<WebProxy>> stopped;
    {
        std::lock_guard lock(web_mutex_);
        for (auto it = web_proxies_.begin(); it != web_proxies_.end();) {
            const bool listed =
                std::any_of(cameras.begin(), cameras.end(), [&](const plants::Camera& c) { return c.id == it->first; });
            if (listed) {
                ++it;
                continue;
            }
            stopped.insert(web_proxies_.extract(it++));
        }
    }
}

// Returns the entry address of the camera's web proxy and starts one when there is none or the
// last one has finished. The mutex is not held while the new one starts.
Result<std::string> LocalCameraProxy::web_proxy_url(const std::string& id, std::shared_ptr<CameraClient> client) {
    {
        std::lock_guard lock(web_mutex_);
        auto it = web_proxies_.find(id);
        if (it != web_proxies_.end() && !it->second->finished()) return it->second->entry_url();
    }
    auto started = WebProxy::start(std::move(client), options_.web);
    if (!started) return std::move(started).error();
    // Read before the proxy is moved into the map.
    std::string url = (*started)->entry_url();
    std::unique_ptr<WebProxy> replaced;
    {
        std::lock_guard lock(web_mutex_);
        // The previous entry, if there was one, comes back from the exchange and is destroyed
        // after the unlock.
        replaced = std::exchange(web_proxies_[id], std::move(started).value());
    }
    return url;
}

std::optional<std::uint16_t> LocalCameraProxy::web_proxy_port(const std::string& id) const {
    std::lock_guard lock(web_mutex_);
    auto it = web_proxies_.find(id);
    if (it == web_proxies_.end() || it->second->finished()) return std::nullopt;
    return it->second->port();
}

// The caller receives its own share of the client, which stays usable after the camera has left
// the list.
Result<std::shared_ptr<CameraClient>> LocalCameraProxy::find_camera(std::string_view id) const {
    auto c = shared_->lookup(std::string(id));
    if (!c) return ErrorChain("Kamera nicht gefunden");
    return c;
}

// The address without the mode: a picture adds "/live/" or "/grid/" with the camera id, and an end
// request puts "/end" before that.
std::string LocalCameraProxy::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + shared_->token;
}

std::uint16_t LocalCameraProxy::port() const { return port_; }

std::optional<std::uint16_t> LocalCameraProxy::camera_port(std::string_view id) const {
    return shared_->listener_port(std::string(id));
}

std::size_t LocalCameraProxy::streams() const {
    std::lock_guard lock(shared_->streams_mutex);
    std::size_t n = 0;
    // Entries of finished connections may still be in the map, so its size would be too high; only
    // those whose StreamEnd still exists are counted.
    for (const auto& [id, w] : shared_->streams)
        if (!w.end.expired()) ++n;
    return n;
}

}  // namespace vtr::camera
