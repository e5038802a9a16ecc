// The WebSocket bridge against a fake VNC server that greets and echoes.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "rfb_diag/log_capture.hpp"
#include "ws_proxy/connect_bed.hpp"
#include "ws_proxy/vnc_servers.hpp"
#include "ws_proxy/websocket_bridge.hpp"
#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits until `pred` holds, up to 5 s.
template <typename P>
bool eventually(P pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() : bed({vnc_plant("p1", device.port())}) {}
    ConnectInfo open() {
        bed.seed_route("p1");
        return bed.open(R"({"plantId":"p1","visuId":null})");
    }
    // Opens a WebSocket and reads the greeting the device sends first.
    std::unique_ptr<WsClient> viewer(const ConnectInfo& c) {
        auto ws = WsClient::open(c.ws_port, c.path);
        EXPECT_TRUE(ws) << (ws ? "" : ws.error().text());
        if (!ws) return nullptr;
        auto greeting = (*ws)->receive();
        EXPECT_TRUE(greeting && text(*greeting) == "RFB 003.008\n");
        return std::move(ws.value());
    }
    void expect_echo(WsClient& ws, const std::string& s) {
        ASSERT_TRUE(ws.send(bytes(s)));
        std::string got;
        while (got.size() < s.size()) {
            auto m = ws.receive();
            ASSERT_TRUE(m) << m.error().text();
            got += text(*m);
        }
        EXPECT_EQ(got, s);
    }

    LogCapture capture;
    FakeVncServer device;
    ConnectBed bed;
};

TEST_F(BridgeTest, RefusedRequestsGet403AndLeaveTheFlagUnused) {
    auto c = open();
    std::string upper = c.path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string target, headers;
    };
    const std::vector<Case> refused{
        {"/" + std::string(64, '0'), ""},
        {upper, ""},
        {"/", ""},
        {c.path + "/", ""},
        {c.path, "Origin: https://evil.example\r\n"},
        {c.path, "Origin: http://localhost:1420/\r\n"},
        {c.path, "Origin: HTTP://localhost:1420\r\n"},
        {c.path, "Origin: vantiro://localhost.evil\r\n"},
        {c.path, "Origin: null\r\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.target + " " + r.headers);
        auto a = raw_http(c.ws_port, upgrade_request(r.target, r.headers));
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->head, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(a->body, "forbidden");
    }
    // Malformed upgrades are refused by the WebSocket checks, before admission.
    auto no_key = raw_http(c.ws_port, "GET " + c.path +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(no_key);
    EXPECT_EQ(no_key->status, 400);
    auto not_get = raw_http(c.ws_port, "POST " + c.path + upgrade_request("", "").substr(4));
    ASSERT_TRUE(not_get);
    EXPECT_EQ(not_get->status, 400);

    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    expect_echo(*ws, "hello");
    EXPECT_TRUE(capture.contains(log::kWsProxy, "warning", "WebSocket-Verbindung von 127.0.0.1:"));
}

TEST_F(BridgeTest, AdmittedRequestForms) {
    struct Case {
        std::string name, suffix, headers;
    };
    const std::vector<Case> admitted{
        {"no origin", "", ""},
        {"unreadable origin", "",
         "Origin: vantiro://l\x80"
         "calhost\r\n"},
        {"own scheme", "", "Origin: vantiro://localhost\r\n"},
        {"http form", "", "Origin: http://vantiro.localhost\r\n"},
        {"https form", "", "Origin: https://vantiro.localhost\r\n"},
        {"development server", "", "Origin: http://localhost:1420\r\n"},
        {"query part", "?x=1&y", ""},
    };
    for (const auto& a : admitted) {
        SCOPED_TRACE(a.name);
        auto c = open();
        auto answer = raw_http(c.ws_port, upgrade_request(c.path + a.suffix, a.headers));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->status, 101) << answer->head;
    }
}

TEST_F(BridgeTest, BinarySubprotocolIsAnsweredOnlyWhenOffered) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"chat, binary", "binary"}, {"binary", "binary"}, {"Binary", ""}, {std::nullopt, ""}};
    for (const auto& [offer, answer] : cases) {
        SCOPED_TRACE(offer.value_or("(none)"));
        auto c = open();
        WsOptions o;
        o.protocols = offer;
        auto ws = WsClient::open(c.ws_port, c.path, o);
        ASSERT_TRUE(ws) << ws.error().text();
        EXPECT_EQ((*ws)->subprotocol(), answer);
    }
}

TEST_F(BridgeTest, OnlyTheFirstWebSocketOfAConnectIsAdmitted) {
    auto c = open();
    auto first = viewer(c);
    ASSERT_TRUE(first);
    for (int i = 0; i < 2; ++i) {
        auto again = raw_http(c.ws_port, upgrade_request(c.path));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 403);
    }
    expect_echo(*first, "still here");
    ASSERT_TRUE(first->close());
    EXPECT_TRUE(eventually([&] { return capture.contains(log::kRfbDiag, "info", "[ws] noVNC getrennt"); }));
    auto after = raw_http(c.ws_port, upgrade_request(c.path));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 403);
    // A new connect admits a viewer again.
    auto next = open();
    EXPECT_TRUE(viewer(next));
}

TEST_F(BridgeTest, TextFramesAreLoggedAndNotForwarded) {
    auto c = open();
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(bytes("hallo"), true));
    expect_echo(*ws, "x");
    EXPECT_TRUE(capture.contains(log::kRfbDiag, "info", "[ws] Textframe (5 Byte) ignoriert"));
}

TEST_F(BridgeTest, DeviceClosingSendsACloseFrame) {
    auto c = open();
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    device.close_all();
    auto m = ws->receive();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "closed");
    EXPECT_TRUE(eventually([&] { return capture.contains(log::kRfbDiag, "info", "[ws] noVNC getrennt"); }));
    EXPECT_FALSE(capture.contains(log::kWsProxy, "warning", "WebSocket-Verbindung"));
}

// A server that refuses an address at once sends its version, security type
// 0 and the reason in one go and ends; the viewer acts on the version's
// message alone, so the reason must come in a message of its own.
TEST(BridgeGreeting, TheServersVersionTravelsAloneAndTheReasonFollows) {
    const std::string refusal("\0\0\0\0\0\0\0\x1aToo many security failures", 34);
    FakeVncServer locked("RFB 003.003\n" + refusal, FakeVncServer::Mode::Close);
    ConnectBed bed({vnc_plant("p1", locked.port())});
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1","visuId":null})");
    auto ws = WsClient::open(c.ws_port, c.path);
    ASSERT_TRUE(ws) << ws.error().text();
    auto greeting = (*ws)->receive();
    ASSERT_TRUE(greeting) << greeting.error().text();
    EXPECT_EQ(text(*greeting), "RFB 003.003\n");
    std::string rest;
    while (auto m = (*ws)->receive()) rest += text(*m);
    EXPECT_EQ(rest, refusal);
}

TEST_F(BridgeTest, ViewerBreakingOffIsAnErrorEnd) {
    auto c = open();
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    ws->drop();
    EXPECT_TRUE(
        eventually([&] { return capture.contains(log::kWsProxy, "warning", "WebSocket-Verbindung von 127.0.0.1:"); }));
    EXPECT_FALSE(capture.contains(log::kRfbDiag, "info", "[ws] noVNC getrennt"));
}

TEST_F(BridgeTest, LinkFailureDropsTheAdmittedWebSocket) {
    auto gone = std::make_unique<FakeVncServer>();
    ConnectBed other({vnc_plant("p2", gone->port())});
    other.seed_route("p2");
    auto c = other.open(R"({"plantId":"p2"})");
    uint16_t port = gone->port();
    gone.reset();
    ASSERT_TRUE(eventually([&] { return port_refuses(port); }));
    auto ws = WsClient::open(c.ws_port, c.path);
    ASSERT_TRUE(ws) << ws.error().text();
    auto m = (*ws)->receive();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message(), "closed");
    EXPECT_TRUE(eventually([&] {
        return capture.contains(log::kWsProxy, "warning", "127.0.0.1:" + std::to_string(port) + " nicht erreichbar");
    }));
    auto diag = read_file(other.diag_file());
    EXPECT_NE(diag.find("[ws] noVNC verbunden\n"), std::string::npos);
    EXPECT_EQ(diag.find("getrennt"), std::string::npos);
}

TEST_F(BridgeTest, CloseVncClosesTheListenerButNotTheRunningBridge) {
    auto c = open();
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    EXPECT_EQ(bed.call(&lib::close_vnc).body, "null");
    // Refused at once: the listener is closed before close_vnc answers.
    EXPECT_TRUE(port_refuses(c.ws_port));
    expect_echo(*ws, "weiter");
    EXPECT_EQ(bed.status()["vnc"], false);

    auto d = open();
    EXPECT_EQ(bed.call(&lib::disconnect).body, "null");
    EXPECT_TRUE(port_refuses(d.ws_port));
}

TEST_F(BridgeTest, AnUpgradeThatDoesNotArriveInTimeIsDropped) {
    auto limits = ConnectBed::fast();
    limits.upgrade = 300ms;
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1"})", limits);
    auto silent = TcpClient::open(c.ws_port);
    auto partial = TcpClient::open(c.ws_port);
    ASSERT_TRUE(silent && partial);
    ASSERT_TRUE((*partial)->write(bytes("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    EXPECT_TRUE((*silent)->closed_within(5s));
    EXPECT_TRUE((*partial)->closed_within(5s));
    EXPECT_TRUE(
        eventually([&] { return capture.contains(log::kWsProxy, "warning", "Connection timed out (os error 110)"); }));
    // Neither spent the one admission.
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    expect_echo(*ws, "hello");
}

TEST_F(BridgeTest, WhenTheWaitingPlacesAreFullTheOldestGivesWay) {
    auto limits = ConnectBed::fast();
    limits.upgrade = 60s;  // only the bound frees a place here
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1"})", limits);
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (std::size_t i = 0; i < ws_proxy::kMaxWaitingUpgrades; ++i) {
        auto t = TcpClient::open(c.ws_port);
        ASSERT_TRUE(t) << t.error().text();
        idle.push_back(std::move(t.value()));
    }
    // Idle connections renewed over and over cannot keep the viewer out.
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    expect_echo(*ws, "hello");
    EXPECT_TRUE(idle.front()->closed_within(5s));
    EXPECT_FALSE(idle[1]->closed_within(100ms));
    EXPECT_FALSE(idle.back()->closed_within(100ms));
}

TEST_F(BridgeTest, ConnectionsOfAnotherUserAreRefusedBeforeTheyWait) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto limits = ConnectBed::fast();
    limits.upgrade = 60s;
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1"})", limits);
    EXPECT_TRUE(closed_for_nobody(c.ws_port));
    EXPECT_TRUE(capture.contains(log::kWsProxy, "warning", "anderen Benutzer (uid 65534)"));
    // Nor does such a connection push out one of ours that waits.
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (std::size_t i = 0; i < ws_proxy::kMaxWaitingUpgrades; ++i) {
        auto t = TcpClient::open(c.ws_port);
        ASSERT_TRUE(t) << t.error().text();
        idle.push_back(std::move(t.value()));
    }
    EXPECT_TRUE(closed_for_nobody(c.ws_port));
    EXPECT_FALSE(idle.front()->closed_within(100ms));
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    expect_echo(*ws, "hello");
}

TEST_F(BridgeTest, CountersReachStatusAndSecretsStayOutOfTheLog) {
    auto c = open();
    auto ws = viewer(c);
    ASSERT_TRUE(ws);
    std::vector<uint8_t> stream = bytes("RFB 003.008\n");
    stream.push_back(2);
    auto secret = bytes("GEHEIM-ANTWORT!!");
    stream.insert(stream.end(), secret.begin(), secret.end());
    stream.push_back(1);
    for (uint8_t k : {0x51, 0x52}) stream.insert(stream.end(), {4, 1, 0, 0, 0, 0, 0, k});
    stream.insert(stream.end(), {5, 1, 0, 9, 0, 8});
    stream.insert(stream.end(), {6, 0, 0, 0, 0, 0, 0, 7});
    auto cut = bytes("Zwischen");
    stream.insert(stream.end(), cut.begin(), cut.end() - 1);
    ASSERT_TRUE(ws->send(stream));
    std::size_t echoed = 0;
    while (echoed < stream.size()) {
        auto m = ws->receive();
        ASSERT_TRUE(m);
        echoed += m->size();
    }
    auto s = bed.status();
    EXPECT_EQ(s["sentKey"], 2);
    EXPECT_EQ(s["sentPointer"], 1);
    EXPECT_EQ(s["sentBytes"], stream.size());
    EXPECT_EQ(s["logPath"], bed.diag_file().string());
    auto diag = read_file(bed.diag_file());
    for (const char* line :
         {"[ws] Client-Version RFB 003.008", "[ws] Anmeldeantwort gesendet", "[ws] KeyEvent #2 down=1",
          "[ws] PointerEvent #1 buttons=0b01 x=9 y=8", "[ws] ClientCutText (7 Byte)"})
        EXPECT_NE(diag.find(line), std::string::npos) << line;
    for (const std::string& secret_text :
         {std::string("GEHEIM"), std::string("Zwische"), c.token, std::string("geheim")})
        EXPECT_EQ(diag.find(secret_text), std::string::npos) << secret_text;
}

}  // namespace
}  // namespace vtr::testing
