// The whole way with TigerVNC's Xvnc as the visualisation.
#include <gtest/gtest.h>

#include "ws_proxy/connect_bed.hpp"
#include "ws_proxy/rfb_client.hpp"
#include "ws_proxy/vnc_servers.hpp"
#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {
namespace {

class XvncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto x = Xvnc::start("vnc-pass");
        if (x)
            server = std::move(x.value()).release();
        else
            skip_reason = x.error().text();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server) GTEST_SKIP() << skip_reason;
    }
    static inline Xvnc* server = nullptr;
    static inline std::string skip_reason;
};

// A real server greets when it gets round to it: beside a full test run that
// can take longer than the fake servers' 300 ms.
ws_proxy::ConnectLimits real_server() {
    auto limits = ConnectBed::fast();
    limits.greeting = std::chrono::seconds(5);
    return limits;
}

TEST_F(XvncTest, ViewerReachesTheServerThroughTheBridge) {
    ConnectBed bed({vnc_plant("p1", server->port(), "vnc-pass")});
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1","visuId":null})", real_server());
    EXPECT_EQ(c.viewer_port, 0);
    EXPECT_EQ(c.password, "vnc-pass");

    auto ws = WsClient::open(c.ws_port, c.path);
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ((*ws)->subprotocol(), "binary");
    RfbClient viewer(**ws);
    auto init = viewer.handshake(c.password.get<std::string>());
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ(init->width, 800);
    ASSERT_TRUE(viewer.request_update(false, 0, 0, init->width, init->height));
    auto update = viewer.read_update();
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_GE(update->rects, 1);

    // A second WebSocket and any later one are refused; the first goes on.
    for (int i = 0; i < 2; ++i) {
        auto later = raw_http(c.ws_port, upgrade_request(c.path));
        ASSERT_TRUE(later);
        EXPECT_EQ(later->status, 403);
        EXPECT_EQ(later->body, "forbidden");
    }
    ASSERT_TRUE(viewer.key(true, 0x61));
    ASSERT_TRUE(viewer.key(false, 0x61));
    ASSERT_TRUE(viewer.pointer(1, 10, 10));
    ASSERT_TRUE(viewer.request_update(false, 0, 0, 16, 16));
    auto again = viewer.read_update();
    ASSERT_TRUE(again) << again.error().text();

    auto s = bed.status();
    EXPECT_EQ(s["sentKey"], 2);
    EXPECT_EQ(s["sentPointer"], 1);
    EXPECT_GT(s["sentBytes"].get<uint64_t>(), 12u + 1 + 16 + 1);
    ASSERT_TRUE((*ws)->close());
}

TEST_F(XvncTest, ExternalViewerReachesTheServer) {
    ::setenv("VANTIRO_EXTERNAL_VIEWER", "1", 1);
    ConnectBed bed({vnc_plant("p1", server->port(), "vnc-pass")});
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1"})", real_server());
    ::unsetenv("VANTIRO_EXTERNAL_VIEWER");
    ASSERT_NE(c.viewer_port, 0);
    auto tcp = TcpClient::open(c.viewer_port);
    ASSERT_TRUE(tcp);
    RfbClient viewer(**tcp);
    auto init = viewer.handshake("vnc-pass");
    ASSERT_TRUE(init) << init.error().text();
    ASSERT_TRUE(viewer.request_update(false, 0, 0, 32, 32));
    EXPECT_TRUE(viewer.read_update());
}

}  // namespace
}  // namespace vtr::testing
