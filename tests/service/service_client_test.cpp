// The program's side of the VPN service against a scripted stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "service/msg.hpp"
#include "service/service_client.hpp"

namespace vtr::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kKey = "4IkSKjVXuHhW6zg8QnIbfD3pXNkzgS3DdZ5VYDy4vW0=";

std::string wg_text(const std::string& allowed = "0.0.0.0/0") {
    return std::string("[Interface]\nPrivateKey = ") + kKey + "\nAddress = 10.8.0.2/24\nDNS = 10.8.0.1\n[Peer]\n" +
           "PublicKey = " + kKey + "\nEndpoint = 127.0.0.1:51820\n" +
           (allowed.empty() ? "" : "AllowedIPs = " + allowed + "\n");
}

class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("vtr-client-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        record_ = (dir_ / "config").string();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The session goes before the runtime, as in the program.
        run(service_stop(lock_, {}));
        work_.reset();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }
    void run(asio::awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::use_future).get(); }

    ServiceLauncher scripted(const std::string& scenario) const {
        ServiceLauncher l;
        l.command = {"/usr/bin/env", "python3", VTR_SCRIPTED_SERVICE, scenario, record_};
        l.executable = "/opt/vantiro/vantiro";
        l.service_uid = ::geteuid();
        return l;
    }
    Result<ServiceStatus> start(const std::string& scenario, const std::string& config = wg_text(),
                                std::function<void()> after = {}) {
        return run(service_start(lock_, {"p1", "Werk Nord", config}, limits_, scripted(scenario), std::move(after)));
    }
    bool closed_by_client(std::chrono::milliseconds limit = 3s) const {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (std::filesystem::exists(record_ + ".end")) return true;
        return false;
    }
    std::string recorded() const {
        std::ifstream in(record_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_;
    ServiceLock lock_;
    ServiceLimits limits_{10s, 1s, 1s};
    std::filesystem::path dir_;
    std::string record_;
};

// The launcher runs elevated: it gets its standard input, output and error
// and nothing else of the program (the control listener least of all).
TEST_F(ServiceClient, TheLauncherGetsOnlyItsStandardDescriptors) {
    auto status = start("up");
    ASSERT_TRUE(status.ok()) << status.error().text();
    std::ifstream in(record_ + ".fds");
    std::string handed;
    std::getline(in, handed);
    EXPECT_EQ(handed, "0 1 2 3");
}

TEST_F(ServiceClient, StartsSendsTheConfigUnchangedAndFollowsTheReports) {
    bool dropped_before = false;
    auto status = start("up", wg_text(), [&] { dropped_before = true; });
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_TRUE(dropped_before);
    EXPECT_EQ(recorded(), write_msg(ConfigMsg{wg_text()}) + "\n");
    EXPECT_TRUE(status->active);
    EXPECT_EQ(status->plant_id, "p1");
    EXPECT_EQ(status->plant_name, "Werk Nord");
    EXPECT_EQ(status->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_TRUE(status->full_tunnel);
    EXPECT_EQ(status->dns, std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(status->rx_bytes, 0u);

    // The stats came in the same write as "up".
    ServiceStatus info;
    for (int i = 0; i < 100 && info.rx_bytes == 0; ++i, std::this_thread::sleep_for(10ms))
        info = run(service_info(lock_));
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.handshake_secs_ago, 5u);
    EXPECT_EQ(info.rx_bytes, 100u);
    EXPECT_EQ(info.tx_bytes, 200u);

    EXPECT_EQ(write_service_status(info).dump(),
              R"({"active":true,"plantId":"p1","plantName":"Werk Nord","addresses":["10.8.0.2/24"],)"
              R"("routes":["0.0.0.0/1","128.0.0.0/1"],"fullTunnel":true,"dns":["10.8.0.1"],"warning":null,)"
              R"("handshakeSecsAgo":5,"rxBytes":100,"txBytes":200,"error":null})");

    std::optional<std::string> stopped_plant;
    run(service_stop(lock_, [&](const std::optional<std::string>& p) { stopped_plant = p; }));
    EXPECT_EQ(stopped_plant, "p1");
    EXPECT_TRUE(closed_by_client());
    EXPECT_FALSE(run(service_info(lock_)).active);
}

TEST_F(ServiceClient, AnswersEachFailureWithItsText) {
    struct Case {
        const char* scenario;
        std::string config;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"up", wg_text(""), "Die WireGuard-Konfiguration enthält keine AllowedIPs – es gäbe nichts zu routen."},
        {"exit126", wg_text(),
         "Die Administrator-Abfrage wurde abgebrochen. Für „Nur VPN“ sind Administratorrechte nötig."},
        {"exit127", wg_text(),
         "VPN-Dienst konnte nicht gestartet werden: Error executing command as another user: No authentication agent "
         "found."},
        {"exit2", wg_text(), "VPN-Dienst konnte nicht gestartet werden: Exit-Code 2"},
        {"never", wg_text(), "Der VPN-Dienst hat sich nicht gemeldet (Polkit-Abfrage nicht bestätigt?)."},
        {"token_blank", wg_text(), "Unerwartete Verbindung zum VPN-Dienst – abgebrochen."},
        {"token_upper", wg_text(), "Unerwartete Verbindung zum VPN-Dienst – abgebrochen."},
        {"token_other", wg_text(), "Unerwartete Verbindung zum VPN-Dienst – abgebrochen."},
        {"silent_token", wg_text(), "Unerwartete Verbindung zum VPN-Dienst – abgebrochen."},
        {"close_after_config", wg_text(), "Der VPN-Dienst wurde unerwartet beendet."},
        {"silent_after_config", wg_text(), "Der VPN-Dienst antwortet nicht."},
        {"error", wg_text(), "Route zum VPN-Endpoint 1.2.3.4 konnte nicht gesetzt werden (Fehler 1)."},
        {"stats_first", wg_text(),
         "Unerwartete Antwort des VPN-Dienstes: Stats { handshake_secs_ago: None, rx_bytes: 1, tx_bytes: 2 }"},
        {"garbage", wg_text(), "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        if (std::string(c.scenario) == "never") limits_.accept_wait = 300ms;
        auto started = std::chrono::steady_clock::now();
        auto status = start(c.scenario, c.config);
        limits_.accept_wait = 10s;
        ASSERT_FALSE(status.ok());
        if (std::string(c.scenario) == "garbage")
            EXPECT_NE(status.error().text().find(c.answer), std::string::npos) << status.error().text();
        else
            EXPECT_EQ(status.error().text(), c.answer);
        // The launcher's end answers at once, not at the accept limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(run(service_info(lock_)).active);
    }
}

TEST_F(ServiceClient, ReleasesTheConnectionWhenTheAnswerIsNotUp) {
    for (const char* scenario : {"stats_first", "error"}) {
        std::filesystem::remove(record_ + ".end");
        EXPECT_FALSE(start(scenario).ok());
        EXPECT_TRUE(closed_by_client()) << scenario;
    }
}

TEST_F(ServiceClient, AcceptsATokenLineEndedByCrLf) { EXPECT_TRUE(start("token_crlf").ok()); }

TEST_F(ServiceClient, ANewStartEndsTheRunningServiceEvenWhenItFails) {
    ASSERT_TRUE(start("up").ok());
    auto failed = run(service_start(lock_, {"p2", "Werk Süd", wg_text("")}, limits_, scripted("up"), {}));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(closed_by_client());
    EXPECT_EQ(write_service_status(run(service_info(lock_))), write_service_status(ServiceStatus{}));
}

TEST_F(ServiceClient, AServiceThatEndsLeavesItsReasonOnceThenTheEmptyStatus) {
    struct Case {
        const char* scenario;
        const char* error;
    };
    for (const auto& c : {Case{"ends", "Der VPN-Dienst wurde beendet."}, Case{"ends_with_error", "Tunnel weg"}}) {
        SCOPED_TRACE(c.scenario);
        ASSERT_TRUE(start(c.scenario).ok());
        ServiceStatus info;
        for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms)) {
            info = run(service_info(lock_));
            if (!info.active) break;
            // A service's error message shows while it still runs.
            if (info.error) {
                EXPECT_EQ(info.error, c.error);
            }
        }
        EXPECT_FALSE(info.active);
        EXPECT_EQ(info.error, c.error);
        EXPECT_EQ(write_service_status(run(service_info(lock_))), write_service_status(ServiceStatus{}));
    }
}

TEST_F(ServiceClient, StopWithoutAServiceReportsNoPlant) {
    bool called = false;
    run(service_stop(lock_, [&](const std::optional<std::string>& p) {
        called = true;
        EXPECT_FALSE(p);
    }));
    EXPECT_TRUE(called);
}

}  // namespace
}  // namespace vtr::service
