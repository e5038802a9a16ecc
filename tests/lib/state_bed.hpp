// An app state for the command tests: a plant list sealed with the fake
// sealer in a temporary folder of its own, and the connection record, which
// a test can lock or seed with a route.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/app_state.hpp"
#include "link/loopback_route.hpp"
#include "plants/fake_sealer.hpp"
#include "plants/store.hpp"
#include "runtime/runtime.hpp"

namespace vtr::testing {

// A configuration that the plant checks accept.
inline const std::string kWgConfig =
    "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAddress = 10.8.0.2/24\n"
    "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nEndpoint = 127.0.0.1:51820\n"
    "AllowedIPs = 10.8.0.0/24\n";

class StateBed {
public:
    // An empty `plants` writes no plant file; `with_logs` gives the state the
    // log folder dir/"logs".
    explicit StateBed(const std::vector<plants::Plant>& plants = {}, bool with_logs = false,
                      std::shared_ptr<lib::AppHandle> app = nullptr) {
        static std::atomic<int> n{0};
        dir = std::filesystem::temp_directory_path() /
              ("vtr-state-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        plants::PlantStore store{dir / "plants.dat", dir / "plants.json", std::make_shared<FakeSealer>()};
        if (!plants.empty() && !plants::save_plants(store, plants)) throw std::runtime_error("plant list not written");
        std::optional<std::filesystem::path> logs;
        if (with_logs) logs = dir / "logs";
        state = std::make_shared<lib::AppState>(store, logs, std::move(app));
    }
    // The record, and the proxies and listeners it holds, end before the folder goes.
    ~StateBed() {
        with_record([](auto& slot) { slot.reset(); });
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    StateBed(const StateBed&) = delete;
    StateBed& operator=(const StateBed&) = delete;

    // Runs `f` with the connection slot locked, on the runtime.
    template <typename F>
    void with_record(F f) {
        boost::asio::co_spawn(
            runtime::runtime(),
            [&]() -> boost::asio::awaitable<void> {
                auto conn = co_await state->connection.lock();
                f(*conn);
            },
            boost::asio::use_future)
            .get();
    }

    // A record of the plant on `route`; by default links go by plain TCP on
    // this machine, behind the same AllowedIPs check as a real tunnel's.
    void seed_route(const std::string& plant_id, std::shared_ptr<tunnel::TunnelRoute> route = loopback_route()) {
        with_record([&](auto& slot) { slot.emplace(plant_id, route); });
    }

    std::filesystem::path dir;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace vtr::testing
