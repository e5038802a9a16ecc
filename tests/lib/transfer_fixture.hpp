// An app state over a temporary plant store with a fake seal, and the three
// exchange commands called directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/commands.hpp"
#include "lib/fake_call.hpp"
#include "lib/state_bed.hpp"
#include "plants/fake_sealer.hpp"
#include "runtime/runtime.hpp"

namespace vtr::transfer::testing {

namespace fs = std::filesystem;

using vtr::testing::kWgConfig;

class TransferCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vtr-transfer-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        plants::PlantStore store{dir / "plants.dat", dir / "plants.json", sealer};
        state = std::make_shared<lib::AppState>(store, std::nullopt, std::make_shared<vtr::testing::FakeApp>());
    }
    void TearDown() override { fs::remove_all(dir); }

    static lib::Args args(const std::string& command, const std::string& json_text) {
        return lib::Args(command, json::parse(json_text).value());
    }
    lib::Answer run_task(lib::TaskBody body, const std::string& command, const std::string& json_text) {
        return boost::asio::co_spawn(runtime::runtime(), body(state, args(command, json_text)), boost::asio::use_future)
            .get();
    }
    lib::Answer export_plants(const std::string& json_text) {
        return run_task(&lib::export_plants, "export_plants", json_text);
    }
    lib::Answer import_open(const std::string& json_text) {
        return run_task(&lib::import_open, "import_open", json_text);
    }
    lib::Answer import_apply(const std::string& json_text) {
        return lib::import_apply(*state, args("import_apply", json_text))();
    }

    void store(const std::vector<plants::Plant>& list) { ASSERT_TRUE(plants::save_plants(state->plant_store, list)); }
    std::vector<plants::Plant> stored() { return plants::load_plants(state->plant_store).value(); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
    std::shared_ptr<vtr::testing::FakeSealer> sealer = std::make_shared<vtr::testing::FakeSealer>();
    std::shared_ptr<lib::AppState> state;
};

inline plants::Plant plant(std::string id, std::string name) {
    plants::Plant p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.wg_config = kWgConfig;
    p.vnc_host = "10.8.0.10";
    p.vnc_port = 5900;
    return p;
}

inline ExportedPlant record(std::string name) { return to_exported_plant(plant("", std::move(name)), true); }

inline plants::Camera camera(std::string id, std::string name, std::optional<std::string> password) {
    return plants::Camera{
        std::move(id), std::move(name), plants::CameraVendor::Other, "10.8.0.20", 80, "", std::move(password),
        false,         std::nullopt};
}

inline plants::Visu visu(std::string id, std::string name, std::optional<std::string> password) {
    return plants::Visu{std::move(id), std::move(name), "10.8.0.30", 5900, std::move(password), false};
}

}  // namespace vtr::transfer::testing
