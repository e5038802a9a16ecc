// list_plants, save_plant and delete_plant: their arguments, and the answers
// of the plant editing rules.
#include "lib/commands.hpp"
#include "plants/editing.hpp"
#include "plants/store.hpp"

namespace vtr::lib {

using plants::Plant;

namespace {

struct SavePlantArgs {
    Plant plant;
};

SavePlantArgs read_save_plant_args(const Args& args) {
    return {args.required("plant", [](const json::Value& v) { return plants::plant_from(v); })};
}

struct DeletePlantArgs {
    std::string id;
};

DeletePlantArgs read_delete_plant_args(const Args& args) { return {args.text("id")}; }

}  // namespace

Answer list_plants(AppState& state, const Args&) {
    auto list = plants::load_plants(state.plant_store);
    if (!list) return Answer::error(std::move(list).error());
    return Answer::value(plants::plant_list_answer(list.value()));
}

Answer delete_plant(AppState& state, const Args& args) {
    const DeletePlantArgs a = read_delete_plant_args(args);
    auto list = plants::delete_plant(state.plant_store, a.id);
    if (!list) return Answer::error(std::move(list).error());
    return Answer::value(plants::plant_list_answer(list.value()));
}

boost::asio::awaitable<Answer> save_plant(std::shared_ptr<AppState> state, Args args) {
    SavePlantArgs a = read_save_plant_args(args);
    auto saved = plants::save_plant(state->plant_store, a.plant);
    if (!saved) co_return Answer::error(std::move(saved).error());

    {
        auto conn = co_await state->connection.lock();
        if (*conn && (*conn)->plant_id == a.plant.id && (*conn)->cameras)
            (*conn)->cameras->set_cameras(a.plant.cameras);
    }
    co_return Answer::value(plants::plant_list_answer(saved.value()));
}

}  // namespace vtr::lib
