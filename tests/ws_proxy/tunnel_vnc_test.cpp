// connect through the real in-process tunnel: Xvnc in the plant namespace
// behind wireguard-go, the viewer on this side of the bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/fake_call.hpp"
#include "plants/fake_sealer.hpp"
#include "testbed/bed_environment.hpp"
#include "ws_proxy/rfb_client.hpp"
#include "ws_proxy/vnc_servers.hpp"
#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kPassword = "vnc-pass";

fs::path xvnc_dir() { return fs::temp_directory_path() / ("vtr-tunnel-vnc-" + std::to_string(::getpid())); }

auto* const environment =
    static_cast<testbed::BedEnvironment*>(::testing::AddGlobalTestEnvironment(new testbed::BedEnvironment(
        [](testbed::TunnelBed& b) { return start_plant_xvnc(b, kPassword, "640x480", xvnc_dir()); }, {xvnc_dir()})));

TEST(TunnelVnc, ViewerReachesXvncBehindWireGuardAndStatusReportsIt) {
    testbed::TunnelBed* bed = nullptr;
    VTR_BED_OR_SKIP(bed, environment);
    auto dir = fs::temp_directory_path() / ("vtr-tunnel-vnc-state-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    plants::Plant plant{"p1", "Anlage", bed->program_config(), "10.8.0.1", 5900, kPassword, std::nullopt, {}, {}};
    plants::PlantStore store{dir / "plants.dat", dir / "plants.json", std::make_shared<FakeSealer>()};
    ASSERT_TRUE(plants::save_plants(store, {plant}).ok());
    auto app = std::make_shared<FakeApp>();
    auto state = std::make_shared<lib::AppState>(store, dir / "logs", app);

    auto answer = call(state, "connect", R"({"plantId":"p1","visuId":null})");
    ASSERT_TRUE(answer.ok) << answer.body;
    auto info = nlohmann::json::parse(answer.body);
    EXPECT_EQ(info["vncPassword"], kPassword);
    EXPECT_EQ(info["localVncPort"], 0);
    std::string url = info["wsUrl"];
    ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
    auto slash = url.find('/', 15);
    uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(15, slash - 15)));

    auto ws = WsClient::open(port, url.substr(slash));
    ASSERT_TRUE(ws) << ws.error().text();
    RfbClient viewer(**ws);
    auto init = viewer.handshake(kPassword);
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ(init->width, 640);
    ASSERT_TRUE(viewer.request_update(false, 0, 0, init->width, init->height));
    auto update = viewer.read_update();
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_GE(update->bytes, 640u * 480u * 4u) << "a full raw frame came through the tunnel";
    ASSERT_TRUE(viewer.key(true, 0x61));
    ASSERT_TRUE(viewer.key(false, 0x61));

    std::this_thread::sleep_for(400ms);  // a statistics tick of the tunnel
    auto status = nlohmann::json::parse(call(state, "status").body);
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["plantId"], "p1");
    EXPECT_EQ(status["vnc"], true);
    EXPECT_EQ(status["viaService"], false);
    EXPECT_TRUE(status["handshakeSecsAgo"].is_number()) << status.dump();
    EXPECT_GT(status["rxBytes"].get<uint64_t>(), 640u * 480u * 4u);
    EXPECT_GT(status["txBytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(status["sentKey"], 2);
    EXPECT_EQ(status["logPath"], (dir / "logs" / "vnc-diagnose.log").string());

    // close_vnc: the bridge's port refuses at once; the tunnel stays.
    ASSERT_TRUE(call(state, "close_vnc").ok);
    EXPECT_TRUE(port_refuses(port));
    status = nlohmann::json::parse(call(state, "status").body);
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["vnc"], false);

    // A second connect reuses the tunnel; disconnect ends it.
    auto again = call(state, "connect", R"({"plantId":"p1"})");
    ASSERT_TRUE(again.ok) << again.body;
    ASSERT_TRUE(call(state, "disconnect").ok);
    EXPECT_EQ(app->camera_closes, 1);
    status = nlohmann::json::parse(call(state, "status").body);
    EXPECT_EQ(status["connected"], false);
    EXPECT_TRUE(status["plantId"].is_null());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vtr::testing
