#include "ws_proxy/vnc_servers.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"

namespace vtr::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

namespace {
bool accepts(uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
}

Result<void> have_xvnc() {
    if (!testbed::has_program("Xvnc") || !testbed::has_program("vncpasswd"))
        return ErrorChain("Xvnc or vncpasswd is not installed (Debian: tigervnc-standalone-server, tigervnc-tools)");
    return success();
}

// The password file for `password`, made by vncpasswd in `dir`.
Result<std::filesystem::path> write_vnc_password(const std::filesystem::path& dir, const std::string& password) {
    std::filesystem::create_directories(dir);
    auto passwd = dir / "passwd";
    FILE* p = ::popen(("vncpasswd -f > '" + passwd.string() + "'").c_str(), "w");
    if (!p) return ErrorChain("vncpasswd did not start");
    std::fputs((password + "\n").c_str(), p);
    if (::pclose(p) != 0) return ErrorChain("vncpasswd failed");
    return passwd;
}

// A display number from `first` on that no X server holds (the X sockets are
// shared by every network namespace).
int free_display(int first) {
    for (int d = first;; ++d)
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(d) + "-lock") &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(d)))
            return d;
}
}  // namespace

Result<std::unique_ptr<Xvnc>> Xvnc::start(const std::string& password, const std::string& geometry, bool with_xterm) {
    if (auto have = have_xvnc(); !have) return std::move(have).error();
    std::unique_ptr<Xvnc> x(new Xvnc());
    x->dir_ = std::filesystem::temp_directory_path() /
              ("vtr-xvnc-" + std::to_string(::getpid()) + "-" + std::to_string(free_port()));
    auto made = write_vnc_password(x->dir_, password);
    if (!made) return std::move(made).error();
    auto passwd = made.value();
    x->display_ = free_display(40 + ::getpid() % 300);
    x->port_ = free_port();
    auto server = testbed::Process::start(
        {"Xvnc", ":" + std::to_string(x->display_), "-rfbport", std::to_string(x->port_), "-localhost",
         "-SecurityTypes", "VncAuth", "-PasswordFile", passwd.string(), "-geometry", geometry, "-depth", "24"},
        {}, (x->dir_ / "xvnc.log").string());
    if (!server) return std::move(server.error());
    x->server_.emplace(std::move(server.value()));
    for (int i = 0; i < 200 && !accepts(x->port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts(x->port_)) return ErrorChain("Xvnc did not start listening");
    if (with_xterm) {
        if (!testbed::has_program("xterm")) return ErrorChain("xterm is not installed");
        auto term =
            testbed::Process::start({"xterm", "-geometry", "80x24+0+0"}, {"DISPLAY=:" + std::to_string(x->display_)},
                                    (x->dir_ / "xterm.log").string());
        if (!term) return std::move(term.error());
        x->xterm_.emplace(std::move(term.value()));
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    return x;
}

Result<void> start_plant_xvnc(testbed::TunnelBed& bed, const std::string& password, const std::string& geometry,
                              const std::filesystem::path& dir) {
    if (auto have = have_xvnc(); !have) return have;
    auto made = write_vnc_password(dir, password);
    if (!made) return std::move(made).error();
    auto passwd = made.value();
    int display = free_display(500 + ::getpid() % 400);
    if (auto r = bed.serve({"Xvnc", ":" + std::to_string(display), "-rfbport", "5900", "-SecurityTypes", "VncAuth",
                            "-PasswordFile", passwd.string(), "-geometry", geometry, "-depth", "24"});
        !r)
        return r;
    for (int i = 0; i < 100; ++i) {
        if (bed.plant().run({"ss", "-ltn"}).output.find(":5900") != std::string::npos) return success();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ErrorChain("Xvnc did not start listening");
}

Xvnc::~Xvnc() {
    xterm_.reset();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

struct FakeVncServer::State : std::enable_shared_from_this<FakeVncServer::State> {
    State(std::string g, Mode m)
        : greeting(std::move(g)),
          mode(m),
          acceptor(asio::make_strand(runtime::runtime()), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
    std::string greeting;
    Mode mode;
    tcp::acceptor acceptor;
    std::atomic<int> connections{0};
    std::mutex m;
    std::vector<std::weak_ptr<tcp::socket>> sockets;

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
        auto self = shared_from_this();
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        if (!greeting.empty()) co_await asio::async_write(*s, asio::buffer(greeting), token);
        if (mode == Mode::Close) co_return;
        std::vector<uint8_t> buf(65536);
        while (true) {
            auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), token);
            if (ec) co_return;
            if (mode == Mode::Echo) {
                auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), token);
                if (wec) co_return;
            }
        }
    }
    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (true) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(runtime::runtime()),
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections;
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            {
                std::lock_guard l(m);
                sockets.push_back(s);
            }
            asio::co_spawn(s->get_executor(), serve(s), asio::detached);
        }
    }
};

FakeVncServer::FakeVncServer(std::string greeting, Mode mode)
    : state_(std::make_shared<State>(std::move(greeting), mode)) {
    asio::co_spawn(state_->acceptor.get_executor(), state_->accept_loop(), asio::detached);
}

FakeVncServer::~FakeVncServer() {
    asio::post(state_->acceptor.get_executor(), [s = state_] {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
    });
    close_all();
}

uint16_t FakeVncServer::port() const { return state_->acceptor.local_endpoint().port(); }
int FakeVncServer::connections() const { return state_->connections; }

void FakeVncServer::close_all() {
    std::lock_guard l(state_->m);
    for (auto& w : state_->sockets)
        if (auto s = w.lock())
            asio::post(s->get_executor(), [s] {
                boost::system::error_code ignored;
                s->shutdown(tcp::socket::shutdown_both, ignored);
                s->close(ignored);
            });
    state_->sockets.clear();
}

}  // namespace vtr::testing
