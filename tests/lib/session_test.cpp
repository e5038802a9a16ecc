#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/fake_call.hpp"
#include "lib/state_bed.hpp"
#include "runtime/runtime.hpp"

namespace vtr::lib {
namespace {

using testing::call;

const std::string kNoRecord =
    R"({"connected":false,"plantId":null,"vnc":false,"visuId":null,"viaService":false,"handshakeSecsAgo":null,)"
    R"("txBytes":0,"rxBytes":0,"error":null,"sentPointer":0,"sentKey":0,"sentBytes":0,"localVncPort":0,"logPath":null})";

// A tunnel that only counts its shutdowns.
class CountingControl : public tunnel::TunnelControl {
public:
    explicit CountingControl(std::shared_ptr<std::atomic<int>> shutdowns) : shutdowns_(std::move(shutdowns)) {}
    boost::asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(boost::asio::ip::tcp::endpoint,
                                                                           std::chrono::seconds) override {
        co_return ErrorChain("Tunnel ist nicht mehr aktiv");
    }
    void shutdown() override { ++*shutdowns_; }

private:
    std::shared_ptr<std::atomic<int>> shutdowns_;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { use_bed(); }
    void use_bed(const std::vector<plants::Plant>& plants = {}) {
        bed.reset();
        bed.emplace(plants, false, app);
        state = bed->state;
    }

    // Runs `f` with the connection slot locked, on the runtime.
    template <typename F>
    void with_record(F f) {
        bed->with_record(f);
    }

    std::shared_ptr<tunnel::SharedTunnelStatus> start_tunnel(const std::string& plant) {
        auto st = std::make_shared<tunnel::SharedTunnelStatus>();
        auto handle = std::make_shared<tunnel::TunnelHandle>(tunnel::WgConfig{}, st,
                                                             std::make_shared<CountingControl>(shutdowns));
        auto route = std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle}});
        bed->seed_route(plant, route);
        return st;
    }

    void open_vnc(std::optional<std::string> visu, std::optional<std::filesystem::path> log_path, uint16_t viewer) {
        auto diag = std::make_shared<rfb_diag::RfbDiag>();
        diag->path = log_path;
        diag->sent_pointer = 3;
        diag->sent_key = 2;
        diag->sent_bytes = 77;
        with_record([&](auto& slot) {
            std::vector<runtime::TaskHandle> tasks;
            tasks.emplace_back([closes = listener_closes] { ++*closes; });
            slot->vnc = std::make_unique<ws_proxy::VncSession>(diag, "token", std::move(tasks), 4000, viewer);
            slot->visu_id = visu;
        });
    }

    // Shared, since a finished command's task may let go of the state (and
    // the record, which counts into these) after the test.
    std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> listener_closes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::optional<testing::StateBed> bed;
    std::shared_ptr<AppState> state;
};

TEST_F(SessionTest, StatusWithoutRecord) { EXPECT_EQ(call(state, "status").body, kNoRecord); }

TEST_F(SessionTest, StatusOfAnInProcessTunnelAndItsVncSession) {
    auto st = start_tunnel("p1");
    EXPECT_EQ(
        call(state, "status").body,
        R"({"connected":true,"plantId":"p1","vnc":false,"visuId":null,"viaService":false,"handshakeSecsAgo":null,)"
        R"("txBytes":0,"rxBytes":0,"error":null,"sentPointer":0,"sentKey":0,"sentBytes":0,"localVncPort":0,"logPath":null})");
    {
        std::lock_guard l(st->mutex);
        st->value.time_since_handshake = std::chrono::milliseconds(4999);
        st->value.tx_bytes = 10;
        st->value.rx_bytes = 20;
    }
    open_vnc("v2", std::filesystem::path("/logs/vnc-diagnose.log"), 0);
    EXPECT_EQ(call(state, "status").body,
              R"({"connected":true,"plantId":"p1","vnc":true,"visuId":"v2","viaService":false,"handshakeSecsAgo":4,)"
              R"("txBytes":10,"rxBytes":20,"error":null,"sentPointer":3,"sentKey":2,"sentBytes":77,"localVncPort":0,)"
              R"("logPath":"/logs/vnc-diagnose.log"})");

    // A stopped tunnel reports connected false and its last figures.
    {
        std::lock_guard l(st->mutex);
        st->value.stopped = true;
    }
    auto r = call(state, "status").body;
    EXPECT_EQ(r.rfind(R"({"connected":false,"plantId":"p1")", 0), 0u) << r;
    EXPECT_NE(r.find(R"("txBytes":10)"), std::string::npos);
}

TEST_F(SessionTest, CloseVncKeepsTheTunnel) {
    start_tunnel("p1");
    open_vnc(std::nullopt, std::nullopt, 5901);
    EXPECT_NE(call(state, "status").body.find(R"("vnc":true,"visuId":null)"), std::string::npos);
    EXPECT_NE(call(state, "status").body.find(R"("localVncPort":5901,"logPath":null)"), std::string::npos);
    EXPECT_EQ(call(state, "close_vnc").body, "null");
    EXPECT_EQ(*listener_closes, 1);
    EXPECT_EQ(*shutdowns, 0);
    auto r = call(state, "status").body;
    EXPECT_NE(r.find(R"("connected":true,"plantId":"p1","vnc":false,"visuId":null)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("sentPointer":0,"sentKey":0,"sentBytes":0,"localVncPort":0,"logPath":null)"),
              std::string::npos);
    EXPECT_EQ(app->camera_closes, 0);
}

TEST_F(SessionTest, DisconnectDropsTheRecordAndClosesCameraWindows) {
    EXPECT_EQ(call(state, "disconnect").body, "null");
    EXPECT_EQ(call(state, "close_vnc").body, "null");
    EXPECT_EQ(app->camera_closes, 1);
    start_tunnel("p1");
    open_vnc(std::nullopt, std::nullopt, 0);
    EXPECT_EQ(call(state, "disconnect").body, "null");
    EXPECT_EQ(*shutdowns, 1);
    EXPECT_EQ(*listener_closes, 1);
    EXPECT_EQ(app->camera_closes, 2);
    EXPECT_EQ(call(state, "status").body, kNoRecord);
}

TEST_F(SessionTest, StatusThroughTheSystemWideVpn) {
    auto route = std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::ServiceRoute{}});
    with_record([&](auto& slot) { slot.emplace("p1", route); });
    EXPECT_EQ(
        call(state, "status").body,
        R"({"connected":false,"plantId":"p1","vnc":false,"visuId":null,"viaService":true,"handshakeSecsAgo":null,)"
        R"("txBytes":0,"rxBytes":0,"error":null,"sentPointer":0,"sentKey":0,"sentBytes":0,"localVncPort":0,"logPath":null})");

    auto status = std::make_shared<service::SharedServiceStatus>();
    status->value.active = true;
    status->value.handshake_secs_ago = 7;
    status->value.tx_bytes = 5;
    status->value.rx_bytes = 6;
    status->value.error = "e";
    boost::asio::co_spawn(
        runtime::runtime(),
        [&]() -> boost::asio::awaitable<void> {
            auto svc = co_await state->service.lock();
            *svc = service::ServiceSession{"other-plant", status};
        },
        boost::asio::use_future)
        .get();
    EXPECT_EQ(
        call(state, "status").body,
        R"({"connected":true,"plantId":"p1","vnc":false,"visuId":null,"viaService":true,"handshakeSecsAgo":7,)"
        R"("txBytes":5,"rxBytes":6,"error":"e","sentPointer":0,"sentKey":0,"sentBytes":0,"localVncPort":0,"logPath":null})");
}

TEST_F(SessionTest, CommandsWaitForTheConnectionLockInOrder) {
    std::promise<void> release;
    std::promise<void> held;
    auto released = release.get_future().share();
    boost::asio::co_spawn(
        runtime::runtime(),
        [&, released]() -> boost::asio::awaitable<void> {
            auto conn = co_await state->connection.lock();
            held.set_value();
            released.wait();  // holds the lock like a long connect
        },
        boost::asio::detached);
    held.get_future().wait();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    EXPECT_EQ(call(state, "disconnect").body, "null");
    t.join();
}

// connect keeps a record whose tunnel still runs, and drops a record of
// another plant before it starts anything for the new one.
TEST_F(SessionTest, ConnectKeepsALiveRecordAndDropsAnotherPlantsFirst) {
    const std::string wg =
        "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAddress = 10.8.0.2/24\n"
        "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nEndpoint = 127.0.0.1:51820\n"
        "AllowedIPs = 10.8.0.0/24\n";
    use_bed({plants::Plant{"p1", "Eins", wg, "10.8.0.10", 5900, {}, {}, {}, {}},
             plants::Plant{"p2", "Zwei", "", "10.8.0.10", 5900, {}, {}, {}, {}}});
    start_tunnel("p1");

    // The fake tunnel refuses every link, so the probe fails on the kept route.
    auto kept = call(state, "connect", R"({"plantId":"p1"})");
    EXPECT_FALSE(kept.ok);
    EXPECT_EQ(kept.body.rfind("VNC-Server: ", 0), 0u) << kept.body;
    EXPECT_EQ(*shutdowns, 0);
    EXPECT_NE(call(state, "status").body.find(R"("connected":true,"plantId":"p1")"), std::string::npos);

    auto other = call(state, "connect", R"({"plantId":"p2"})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.body, "[Interface] Address fehlt in der WireGuard-Konfiguration");
    EXPECT_EQ(*shutdowns, 1) << "the old record is dropped first";
    EXPECT_EQ(call(state, "status").body, kNoRecord);
}

// An MTU outside what the tunnel takes, as an imported plant may carry one,
// is refused with its text before the tunnel sizes anything by it.
TEST_F(SessionTest, ConnectRefusesAnMtuTheTunnelCannotTake) {
    struct Case {
        const char* mtu;
        const char* address;
        std::string expected;
    };
    const Case cases[] = {
        {"100000000000", "10.8.0.2/24", "MTU 100000000000 wird nicht unterstützt: erlaubt sind 576 bis 65535"},
        {"65536", "10.8.0.2/24", "MTU 65536 wird nicht unterstützt: erlaubt sind 576 bis 65535"},
        {"1000", "fd00::2/64", "MTU 1000 wird nicht unterstützt: mit einer IPv6-Adresse sind 1280 bis 65535 erlaubt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        const std::string wg = std::string("[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n") +
                               "Address = " + c.address + "\nMTU = " + c.mtu +
                               "\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
                               "Endpoint = 127.0.0.1:51820\nAllowedIPs = 10.8.0.0/24, fd00::/64\n";
        use_bed({plants::Plant{"p", "Anlage", wg, "10.8.0.10", 5900, {}, {}, {}, {}}});
        auto started = std::chrono::steady_clock::now();
        auto r = call(state, "connect", R"({"plantId":"p"})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "refused at once";
        EXPECT_EQ(call(state, "status").body, kNoRecord);
    }
}

}  // namespace
}  // namespace vtr::lib

namespace vtr::lib {
namespace {

TEST_F(SessionTest, ServiceCommandsWithoutAService) {
    EXPECT_EQ(call(state, "service_info").body,
              R"({"status":{"active":false,"plantId":null,"plantName":null,"addresses":[],"routes":[],)"
              R"("fullTunnel":false,"dns":[],"warning":null,"handshakeSecsAgo":null,"rxBytes":0,"txBytes":0,)"
              R"("error":null}})");
    auto stop = call(state, "service_stop");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.body, "null");
    // An unknown plant is refused before the record or a session is touched.
    start_tunnel("p1");
    auto start = call(state, "service_start", R"({"plantId":"nope"})");
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.body, "Kraftwerk nicht gefunden");
    EXPECT_EQ(shutdowns->load(), 0);
}

// "Nur VPN" for a plant drops that plant's record and closes the camera
// windows; another plant's record and its camera windows stay. The plants'
// WireGuard texts are invalid, so the start ends right after that step.
TEST_F(SessionTest, ServiceStartClosesTheCameraWindowsOfItsOwnPlantOnly) {
    use_bed({plants::Plant{"p1", "Eins", "", "10.8.0.10", 5900, {}, {}, {}, {}},
             plants::Plant{"p2", "Zwei", "", "10.8.0.10", 5900, {}, {}, {}, {}}});
    struct Case {
        const char* started;
        int camera_closes, shutdowns;
    };
    for (const auto& c : {Case{"p2", 0, 0}, Case{"p1", 1, 1}}) {
        SCOPED_TRACE(c.started);
        start_tunnel("p1");
        app->camera_closes = 0;
        *shutdowns = 0;
        auto start = call(state, "service_start", std::string(R"({"plantId":")") + c.started + R"("})");
        EXPECT_FALSE(start.ok);
        EXPECT_EQ(app->camera_closes, c.camera_closes);
        EXPECT_EQ(*shutdowns, c.shutdowns);
    }
}

}  // namespace
}  // namespace vtr::lib
