// connect against fake VNC servers: lookups, the greeting probe, the answer,
// the diagnosis header, the external-viewer port and sessions replacing
// each other.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "rfb_diag/log_capture.hpp"
#include "ws_proxy/connect_bed.hpp"
#include "ws_proxy/vnc_servers.hpp"
#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Sets or unsets VANTIRO_EXTERNAL_VIEWER for one scope.
class ViewerSwitch {
public:
    explicit ViewerSwitch(const char* value) {
        if (value)
            ::setenv("VANTIRO_EXTERNAL_VIEWER", value, 1);
        else
            ::unsetenv("VANTIRO_EXTERNAL_VIEWER");
    }
    ~ViewerSwitch() { ::unsetenv("VANTIRO_EXTERNAL_VIEWER"); }
};

plants::Plant plant_with_visus(uint16_t port) {
    auto p = vnc_plant("p1", port);
    p.vnc_name = "   ";
    p.visus.push_back({"v2", " Halle 2 ", " 127.0.0.1 ", port, std::string(), false});
    p.visus.push_back({"v3", "Name", "visu.local", port, std::nullopt, false});
    return p;
}

TEST(Connect, LookupFailuresLeaveTheRecordAlone) {
    FakeVncServer device;
    ConnectBed bed({plant_with_visus(device.port())});
    bed.seed_route("p1");
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"plantId":"nope"})", "Kraftwerk nicht gefunden"},
        {R"({"plantId":"p1","visuId":"v9"})", "Visualisierung nicht gefunden"},
        {R"({"plantId":"p1","visuId":"v3"})", "'visu.local' ist keine gültige IP-Adresse"},
    };
    auto before = bed.open(R"({"plantId":"p1"})");
    for (const auto& [args, message] : cases) {
        auto a = bed.connect(args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, message);
    }
    // The session of the earlier connect is still there.
    EXPECT_EQ(bed.status()["vnc"], true);
    EXPECT_FALSE(port_refuses(before.ws_port));
    EXPECT_THROW(bed.connect(R"({"visuId":null})"), lib::ArgError);
}

TEST(Connect, GreetingProbeFailures) {
    struct Case {
        const char* name;
        std::string greeting;
        FakeVncServer::Mode mode;
        const char* text;
    };
    const char* silent = "VNC-Server 127.0.0.1:{} hat die Verbindung angenommen, sendet aber keine Begrüßung.";
    const char* wrong = "Unter 127.0.0.1:{} antwortet kein VNC-Server (unerwartete Antwort). Port prüfen.";
    const std::vector<Case> cases{
        {"silent", "", FakeVncServer::Mode::Silent, silent},
        {"closes at once", "", FakeVncServer::Mode::Close, silent},
        {"HTTP", "HTTP/1.1 400 Bad Request\r\n", FakeVncServer::Mode::Silent, wrong},
        {"three letters", "RFB", FakeVncServer::Mode::Silent, wrong},
    };
    FakeVncServer good;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVncServer device(c.greeting, c.mode);
        auto plant = vnc_plant("p1", device.port());
        plant.visus.push_back({"good", "Gut", "127.0.0.1", good.port(), std::nullopt, false});
        ConnectBed bed({plant});
        bed.seed_route("p1");
        auto earlier = bed.open(R"({"plantId":"p1","visuId":"good"})");
        auto a = bed.connect(R"({"plantId":"p1"})");
        EXPECT_FALSE(a.ok);
        std::string want = c.text;
        want.replace(want.find("{}"), 2, std::to_string(device.port()));
        EXPECT_EQ(a.body, want);
        // The tunnel stays, the older session is gone.
        auto s = bed.status();
        EXPECT_EQ(s["plantId"], "p1");
        EXPECT_EQ(s["vnc"], false);
        EXPECT_TRUE(port_refuses(earlier.ws_port));
    }
    auto closed = free_port();
    ConnectBed bed({vnc_plant("p1", closed)});
    bed.seed_route("p1");
    auto a = bed.connect(R"({"plantId":"p1"})");
    EXPECT_EQ(a.body, "VNC-Server: 127.0.0.1:" + std::to_string(closed) +
                          " nicht erreichbar: Connection refused (os error 111)");
}

TEST(Connect, AnswerHeaderAndRecord) {
    FakeVncServer device;
    ConnectBed bed({plant_with_visus(device.port())});
    bed.seed_route("p1");
    const std::string target = "127.0.0.1:" + std::to_string(device.port());

    auto main = bed.open(R"({"plantId":"p1","visuId":""})");
    EXPECT_EQ(main.viewer_port, 0);
    EXPECT_EQ(main.password, "geheim");
    auto s = bed.status();
    EXPECT_EQ(s["vnc"], true);
    EXPECT_EQ(s["visuId"], nullptr);

    auto hall = bed.open(R"({"plantId":"p1","visuId":"v2"})");
    EXPECT_EQ(hall.password, nullptr);
    EXPECT_NE(hall.token, main.token);
    EXPECT_EQ(bed.status()["visuId"], "v2");

    auto diag = read_file(bed.diag_file());
    EXPECT_NE(diag.find(" === Verbindung zu Anlage p1 / Visualisierung (" + target + ") ===\n"), std::string::npos);
    EXPECT_NE(diag.find(" === Verbindung zu Anlage p1 /  Halle 2  (" + target + ") ===\n"), std::string::npos);
    EXPECT_EQ(diag.find(main.token), std::string::npos);
}

TEST(Connect, WithoutLogFolderNoFileIsWritten) {
    FakeVncServer device;
    ConnectBed bed({vnc_plant("p1", device.port(), std::nullopt)}, false);
    bed.seed_route("p1");
    auto c = bed.open(R"({"plantId":"p1"})");
    EXPECT_EQ(c.password, nullptr);
    EXPECT_EQ(bed.status()["logPath"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(bed.diag_file()));
}

TEST(Connect, ExternalViewerPortOnlyForExactlyOne) {
    FakeVncServer device;
    ConnectBed bed({vnc_plant("p1", device.port())});
    bed.seed_route("p1");
    for (const char* value : {static_cast<const char*>(nullptr), "0", " 1", "1 ", "true", "01"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        ViewerSwitch sw(value);
        EXPECT_EQ(bed.open(R"({"plantId":"p1"})").viewer_port, 0);
        EXPECT_EQ(bed.status()["localVncPort"], 0);
    }
    LogCapture capture;
    ViewerSwitch on("1");
    auto c = bed.open(R"({"plantId":"p1"})");
    ASSERT_NE(c.viewer_port, 0);
    EXPECT_EQ(bed.status()["localVncPort"], c.viewer_port);
    auto lines = capture.lines(log::kRfbDiag);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[tcp] externer Viewer-Port 127.0.0.1:" + std::to_string(c.viewer_port) +
                            " aktiv (VANTIRO_EXTERNAL_VIEWER=1)");

    // Two viewers at once, each with a link of its own.
    auto a = TcpClient::open(c.viewer_port);
    auto b = TcpClient::open(c.viewer_port);
    ASSERT_TRUE(a && b);
    for (auto* v : {a->get(), b->get()}) {
        auto greeting = v->read_some(std::chrono::seconds(5));
        ASSERT_TRUE(greeting);
        EXPECT_EQ(text(*greeting), "RFB 003.008\n");
        ASSERT_TRUE(v->write(bytes("RFB 003.008\n")));
        EXPECT_EQ(text(*v->read_some(std::chrono::seconds(5))), "RFB 003.008\n");
    }
    auto tcp_lines = capture.lines(log::kRfbDiag);
    EXPECT_EQ(std::count(tcp_lines.begin(), tcp_lines.end(), "[tcp] externer Viewer verbunden"), 2);
    EXPECT_EQ(std::count(tcp_lines.begin(), tcp_lines.end(), "[tcp] Client-Version RFB 003.008"), 2);

    // close_vnc closes the port; running relays go on.
    EXPECT_EQ(bed.call(&lib::close_vnc).body, "null");
    EXPECT_TRUE(port_refuses(c.viewer_port));
    ASSERT_TRUE((*a)->write(bytes("x")));
    EXPECT_EQ(text(*(*a)->read_some(std::chrono::seconds(5))), "x");
    // The device closing ends the relay without a warning.
    device.close_all();
    EXPECT_TRUE((*a)->closed_within(std::chrono::seconds(5)));
    EXPECT_FALSE(capture.contains(log::kWsProxy, "warning", "TCP-Weiterleitung"));
}

TEST(Connect, ExternalViewerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    FakeVncServer device;
    ConnectBed bed({vnc_plant("p1", device.port())});
    bed.seed_route("p1");
    ViewerSwitch on("1");
    auto c = bed.open(R"({"plantId":"p1"})");
    int devices_before = device.connections();
    LogCapture capture;
    EXPECT_TRUE(closed_for_nobody(c.viewer_port));
    EXPECT_TRUE(capture.contains(log::kWsProxy, "warning", "anderen Benutzer (uid 65534)"));
    EXPECT_FALSE(capture.contains(log::kRfbDiag, "info", "[tcp] externer Viewer verbunden"));
    EXPECT_EQ(device.connections(), devices_before);
    // The program's own user is still served.
    auto mine = TcpClient::open(c.viewer_port);
    ASSERT_TRUE(mine);
    EXPECT_TRUE((*mine)->read_some(std::chrono::seconds(5)));
}

TEST(Connect, SecondConnectDropsTheFirstSessionWhileItsBridgeGoesOn) {
    FakeVncServer device;
    ConnectBed bed({vnc_plant("p1", device.port())});
    bed.seed_route("p1");
    auto first = bed.open(R"({"plantId":"p1"})");
    auto ws = WsClient::open(first.ws_port, first.path);
    ASSERT_TRUE(ws);
    ASSERT_TRUE((*ws)->receive());
    // Both connects are under way at once; the second waits for the lock.
    auto one = std::async(std::launch::async, [&] { return bed.connect(R"({"plantId":"p1"})"); });
    auto two = std::async(std::launch::async, [&] { return bed.connect(R"({"plantId":"p1"})"); });
    ASSERT_TRUE(one.get().ok);
    auto last = two.get();
    ASSERT_TRUE(last.ok);
    EXPECT_TRUE(port_refuses(first.ws_port));
    ASSERT_TRUE((*ws)->send(bytes("noch da")));
    auto echo = (*ws)->receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(text(*echo), "noch da");
    auto s = bed.status();
    EXPECT_EQ(s["vnc"], true);
    EXPECT_EQ(s["sentBytes"], 0);
}

}  // namespace
}  // namespace vtr::testing
