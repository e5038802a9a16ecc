// service_info, service_start and service_stop: the system-wide VPN as the
// page drives it. The connection lock is taken before the service lock and
// held only while the record of the plant concerned is dropped.
#include <functional>

#include "lib/commands.hpp"
#include "plants/store.hpp"
#include "service/service_client.hpp"

namespace vtr::lib {

using nlohmann::ordered_json;

boost::asio::awaitable<Answer> service_info(std::shared_ptr<AppState> state, Args) {
    auto status = co_await service::service_info(state->service);
    ordered_json answer = ordered_json::object();
    answer["status"] = service::write_service_status(status);
    co_return Answer::value(answer);
}

boost::asio::awaitable<Answer> service_start(std::shared_ptr<AppState> state, Args args) {
    const std::string plant_id = args.text("plantId");
    auto plant = plants::find_plant(state->plant_store, plant_id);
    if (!plant) co_return Answer::error(std::move(plant).error());
    auto launcher = service::ServiceLauncher::for_this_process();
    if (!launcher) co_return Answer::error(std::move(launcher).error());

    auto connection = co_await state->connection.lock();
    // Named, not temporaries of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    std::function<void()> drop_record = [&] {
        if (*connection && (*connection)->plant_id == plant_id) {
            connection->reset();
            if (state->app) state->app->close_camera_windows();
        }
        connection.release();
    };
    service::ServiceStartInput input{plant->id, plant->name, plant->wg_config};
    auto started = co_await service::service_start(state->service, std::move(input), service::ServiceLimits{},
                                                   std::move(launcher).value(), std::move(drop_record));
    connection.release();
    if (!started) co_return Answer::error(std::move(started).error());
    co_return Answer::value(service::write_service_status(started.value()));
}

boost::asio::awaitable<Answer> service_stop(std::shared_ptr<AppState> state, Args) {
    auto connection = co_await state->connection.lock();
    std::function<void(const std::optional<std::string>&)> drop_record = [&](const std::optional<std::string>& id) {
        if (id && *connection && (*connection)->plant_id == *id && (*connection)->route->is_service()) {
            connection->reset();
            if (state->app) state->app->close_camera_windows();
        }
        connection.release();
    };
    co_await service::service_stop(state->service, std::move(drop_record));
    connection.release();
    co_return Answer::null();
}

}  // namespace vtr::lib
