#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/adapter_network.hpp"

namespace vtr::service {
namespace {

namespace asio = boost::asio;

IpNetwork net(const std::string& text) {
    auto slash = text.find('/');
    return {asio::ip::make_address(text.substr(0, slash)),
            static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))};
}

std::vector<IpNetwork> nets(std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> out;
    for (const char* t : texts) out.push_back(net(t));
    return out;
}

std::vector<std::string> texts_of(const std::vector<IpNetwork>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) out.push_back(network_text(n));
    return out;
}

TEST(SplitDefaultRoutes, HalvesEachDefaultAndDropsOnlyAdjacentTwins) {
    struct Case {
        std::vector<IpNetwork> allowed;
        std::vector<std::string> routes;
    };
    const std::vector<Case> cases = {
        {nets({"0.0.0.0/0", "::/0"}), {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}},
        {nets({"0.0.0.0/0", "0.0.0.0/1"}), {"0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/1"}},
        {nets({"10.0.0.0/8", "10.0.0.0/8"}), {"10.0.0.0/8"}},
        {nets({"10.0.0.0/8", "192.168.1.0/24", "10.0.0.0/8"}), {"10.0.0.0/8", "192.168.1.0/24", "10.0.0.0/8"}},
        {nets({"10.1.2.3/8"}), {"10.1.2.3/8"}},
        {nets({"1.2.3.4/0"}), {"0.0.0.0/1", "128.0.0.0/1"}},
        {nets({"fd00::5/64"}), {"fd00::5/64"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts_of(split_default_routes(c.allowed)), c.routes);
}

TEST(MakeNetwork, RefusesPrefixesLongerThanTheFamily) {
    EXPECT_TRUE(make_network(net("10.8.0.5/32")).ok());
    EXPECT_TRUE(make_network(net("fd00::1/128")).ok());
    auto v4 = make_network({asio::ip::make_address("10.8.0.5"), 33});
    ASSERT_FALSE(v4.ok());
    EXPECT_EQ(v4.error().text(), "10.8.0.5/33: invalid IP prefix length");
    auto list = collect_networks(std::vector<IpNetwork>{net("10.0.0.0/8"), {asio::ip::make_address("::1"), 129}});
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().text(), "::1/129: invalid IP prefix length");
}

TEST(DnsArgumentLists, SetIpv4ThenIpv6InOrderAndRouteEveryDomain) {
    std::vector<asio::ip::address> servers = {asio::ip::make_address("192.168.1.1"), asio::ip::make_address("fd00::1"),
                                              asio::ip::make_address("192.168.1.2")};
    auto lists = dns_argument_lists(17, servers);
    std::vector<std::vector<std::string>> expected = {{"dns", "17", "192.168.1.1", "192.168.1.2", "fd00::1"},
                                                      {"domain", "17", "~."}};
    EXPECT_EQ(lists, expected);
    EXPECT_TRUE(dns_argument_lists(17, {}).empty());
}

// A stand-in for resolvectl that records its arguments, one call per line,
// and fails or hangs when told to.
class RecordingResolvectl : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("vtr-resolvectl-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        script_ = dir_ / "resolvectl";
        log_ = dir_ / "calls";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // `behaviour`: shell lines that run after the call is recorded.
    DnsHelper write(const std::string& behaviour) {
        std::ofstream(script_) << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\n" << behaviour << "\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        return {script_.string(), std::chrono::milliseconds(500)};
    }
    std::string calls() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_, script_, log_;
};

const std::vector<asio::ip::address> kServers = {asio::ip::make_address("10.8.0.1"), asio::ip::make_address("fd00::1")};

TEST_F(RecordingResolvectl, GetsTheLinkServersAndDomainInTurn) {
    auto helper = write("exit 0");
    ASSERT_TRUE(set_dns_servers(helper, 23, kServers).ok());
    EXPECT_EQ(calls(), "dns 23 10.8.0.1 fd00::1\ndomain 23 ~.\n");
}

TEST_F(RecordingResolvectl, AFailureNamesTheCallAndItsOutputAndStopsThere) {
    auto helper = write("echo 'Failed to set DNS configuration: no bus' >&2\nprintf '\\377x\\n'\nexit 1");
    auto r = set_dns_servers(helper, 23, kServers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "resolvectl dns 23 10.8.0.1 fd00::1: Failed to set DNS configuration: no bus\n\xEF\xBF\xBDx");
    EXPECT_EQ(calls(), "dns 23 10.8.0.1 fd00::1\n");
}

TEST_F(RecordingResolvectl, AHelperThatHangsIsBoundedInTime) {
    auto helper = write("exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    auto r = set_dns_servers(helper, 23, kServers);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "resolvectl dns 23 10.8.0.1 fd00::1: keine Antwort innerhalb von 500 ms");
}

TEST(Resolvectl, AMissingHelperIsAStartFailure) {
    auto r = set_dns_servers({"/nonexistent/resolvectl", std::chrono::milliseconds(500)}, 3, kServers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "resolvectl konnte nicht gestartet werden: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vtr::service
