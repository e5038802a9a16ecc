// The application state: one for the whole run, shared by every command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "camera/proxy.hpp"
#include "lib/command_call.hpp"
#include "plants/store.hpp"
#include "runtime/async_mutex.hpp"
#include "service/service_session.hpp"
#include "transfer/exported_plant.hpp"
#include "tunnel/route.hpp"
#include "ws_proxy/vnc_session.hpp"

namespace vtr::lib {

// The connection record of the one plant the program is connected to.
struct PlantConnection {
    std::string plant_id;
    std::shared_ptr<tunnel::TunnelRoute> route;
    std::unique_ptr<ws_proxy::VncSession> vnc;
    std::optional<std::string> visu_id;
    std::shared_ptr<camera::LocalCameraProxy> cameras;

    PlantConnection(std::string id, std::shared_ptr<tunnel::TunnelRoute> r)
        : plant_id(std::move(id)), route(std::move(r)) {}
    PlantConnection(PlantConnection&&) = default;
    PlantConnection& operator=(PlantConnection&&) = default;
    // Dropping the record releases in field order: plant id, route, VNC
    // session (its accept loops end), visualisation id, camera proxy.
    ~PlantConnection() {
        plant_id.clear();
        route.reset();
        vnc.reset();
        visu_id.reset();
        cameras.reset();
    }
};

struct AppState {
    plants::PlantStore plant_store;
    std::optional<std::filesystem::path> log_dir;
    // The connection lock.
    runtime::AsyncMutex<std::optional<PlantConnection>> connection;
    // The service lock; always taken after the connection lock.
    runtime::AsyncMutex<std::optional<service::ServiceSession>> service;
    runtime::Locked<std::optional<transfer::PendingImport>> pending_import;
    runtime::Locked<std::optional<std::string>> startup_file;

    // The shell, for windows and events.
    std::shared_ptr<AppHandle> app;

    AppState(plants::PlantStore store, std::optional<std::filesystem::path> logs, std::shared_ptr<AppHandle> shell)
        : plant_store(std::move(store)), log_dir(std::move(logs)), app(std::move(shell)) {}
};

}  // namespace vtr::lib
