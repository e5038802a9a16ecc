// An app state with a plant list in a temporary folder and a connection
// record whose tunnel reaches loopback: its links are plain TCP connections
// on this machine, behind the same AllowedIPs check as a real tunnel's.
#pragma once

#include "link/loopback_route.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "lib/commands.hpp"
#include "lib/state_bed.hpp"
#include "link/open_link.hpp"
#include "plants/fake_sealer.hpp"
#include "plants/store.hpp"
#include "runtime/runtime.hpp"
#include "ws_proxy/connect.hpp"

namespace vtr::testing {

inline plants::Plant vnc_plant(std::string id, uint16_t port, std::optional<std::string> password = "geheim") {
    plants::Plant p;
    p.id = std::move(id);
    p.name = "Anlage " + p.id;
    p.vnc_host = "127.0.0.1";
    p.vnc_port = port;
    p.vnc_password = std::move(password);
    return p;
}

struct ConnectInfo {
    uint16_t ws_port = 0;
    std::string token;
    std::string path;  // "/" + token
    uint16_t viewer_port = 0;
    nlohmann::json password;
};

// A tunnel whose links go by plain TCP; never stops.
class ConnectBed {
    StateBed bed_;

public:
    explicit ConnectBed(const std::vector<plants::Plant>& plants, bool with_log_dir = true)
        : bed_(plants, with_log_dir), state(bed_.state) {}

    std::filesystem::path diag_file() const { return bed_.dir / "logs" / "vnc-diagnose.log"; }

    // Runs `f` with the connection slot locked.
    template <typename F>
    void run(F f) {
        bed_.with_record(f);
    }

    void seed_route(const std::string& plant_id) { bed_.seed_route(plant_id); }

    lib::Answer call(lib::TaskBody body, const std::string& args_json = "{}") {
        auto args = json::parse(args_json);
        if (!args) throw std::runtime_error("bad test arguments");
        return boost::asio::co_spawn(runtime::runtime(), body(state, lib::Args("call", std::move(args.value()))),
                                     boost::asio::use_future)
            .get();
    }

    lib::Answer connect(const std::string& args_json, ws_proxy::ConnectLimits limits = fast()) {
        auto args = json::parse(args_json);
        if (!args) throw std::runtime_error("bad test arguments");
        return boost::asio::co_spawn(
                   runtime::runtime(),
                   lib::connect_with_limits(state, lib::Args("connect", std::move(args.value())), limits),
                   boost::asio::use_future)
            .get();
    }

    // connect that must succeed, its answer taken apart.
    ConnectInfo open(const std::string& args_json, ws_proxy::ConnectLimits limits = fast()) {
        auto a = connect(args_json, limits);
        if (!a.ok) throw std::runtime_error("connect failed: " + a.body);
        auto j = nlohmann::json::parse(a.body);
        std::smatch m;
        std::string url = j.at("wsUrl");
        static const std::regex form(R"(ws://127\.0\.0\.1:(\d+)/([0-9a-f]{64}))");
        if (!std::regex_match(url, m, form)) throw std::runtime_error("unexpected URL " + url);
        return ConnectInfo{static_cast<uint16_t>(std::stoi(m[1])), m[2], "/" + std::string(m[2]),
                           j.at("localVncPort").get<uint16_t>(), j.at("vncPassword")};
    }

    nlohmann::json status() { return nlohmann::json::parse(call(&lib::status).body); }

    static ws_proxy::ConnectLimits fast() { return {std::chrono::seconds(2), std::chrono::milliseconds(300)}; }

    std::shared_ptr<lib::AppState> state;
};

}  // namespace vtr::testing
