// export_plants, import_open and import_apply: their arguments, the plant
// list they read and write, the pending import, and their answers.
#include <mutex>

#include "lib/commands.hpp"
#include "plants/editing.hpp"
#include "plants/store.hpp"
#include "transfer/exchange.hpp"
#include "transfer/merge.hpp"

namespace vtr::lib {

using nlohmann::ordered_json;
using plants::Plant;

namespace {

std::vector<std::string> text_list(const json::Value& v) {
    std::vector<std::string> out;
    for (const json::Value& item : json::expect_array(v)) out.push_back(json::expect_string(item));
    return out;
}

struct ExportArgs {
    std::vector<std::string> ids;
    bool include_passwords = false;
    std::string password;
    std::string path;
};

// Braced initialisation reads the arguments in this order, which decides the
// error a call with several bad arguments gets.
ExportArgs read_export_args(const Args& args) {
    return {args.required("ids", text_list), args.boolean("includePasswords"), args.text("password"),
            args.text("path")};
}

struct ImportOpenArgs {
    std::string path;
    std::string password;
};

ImportOpenArgs read_import_open_args(const Args& args) { return {args.text("path"), args.text("password")}; }

struct ImportApplyArgs {
    // None discards the pending import.
    std::optional<std::vector<transfer::ImportChoice>> choices;
};

ImportApplyArgs read_import_apply_args(const Args& args) {
    return {args.optional("choices", transfer::import_choices_from)};
}

ordered_json preview_row_json(const transfer::ImportPreviewRow& r) {
    ordered_json row = ordered_json::object();
    row["index"] = r.index;
    row["name"] = r.name;
    row["vncHost"] = r.vnc_host;
    row["vncPort"] = r.vnc_port;
    row["hasPassword"] = r.has_password;
    row["cameras"] = r.cameras;
    row["visus"] = r.visus;
    row["conflict"] = r.conflict;
    row["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
    return row;
}

// The ImportResult answer: "plants" as every plant-list answer, then the counts.
Answer import_result_answer(const transfer::ImportResult& r) {
    return Answer::value("{\"plants\":" + plants::plant_list_answer(r.plants) +
                         ",\"added\":" + std::to_string(r.added) + ",\"replaced\":" + std::to_string(r.replaced) +
                         ",\"skipped\":" + std::to_string(r.skipped) + "}");
}

}  // namespace

boost::asio::awaitable<Answer> export_plants(std::shared_ptr<AppState> state, Args args) {
    ExportArgs a = read_export_args(args);

    auto list = plants::load_plants(state->plant_store);
    if (!list) co_return Answer::error(std::move(list).error());
    auto selected = transfer::select_for_export(list.value(), a.ids, a.include_passwords);
    auto written = co_await transfer::export_plants(std::move(selected), std::move(a.path), std::move(a.password));
    if (!written) co_return Answer::error(std::move(written).error());
    co_return Answer::value(ordered_json(written.value()));
}

boost::asio::awaitable<Answer> import_open(std::shared_ptr<AppState> state, Args args) {
    ImportOpenArgs a = read_import_open_args(args);

    auto opened = co_await transfer::open_import(std::move(a.path), std::move(a.password));
    if (!opened) co_return Answer::error(std::move(opened).error());
    std::vector<transfer::ExportedPlant> records = std::move(opened).value();

    auto stored = plants::load_plants(state->plant_store);
    if (!stored) co_return Answer::error(std::move(stored).error());

    ordered_json rows = ordered_json::array();
    for (const auto& row : transfer::import_preview(records, stored.value())) rows.push_back(preview_row_json(row));

    state->pending_import.replace(std::move(records));
    co_return Answer::value(rows);
}

BlockingWork import_apply(AppState& state, const Args& args) {
    ImportApplyArgs a = read_import_apply_args(args);
    // Taken here, in the order of the calls, so that an import_open after
    // this call fills the slot for the next import only.
    auto pending = state.pending_import.take();

    return [&state, pending = std::move(pending), choices = std::move(a.choices)]() -> Answer {
        if (!pending || !choices) {
            auto list = plants::load_plants(state.plant_store);
            if (!list) return Answer::error(std::move(list).error());
            return import_result_answer(transfer::ImportResult{std::move(list).value()});
        }

        std::lock_guard lock(plants::plant_list_lock());
        auto list = plants::load_plants(state.plant_store);
        if (!list) return Answer::error(std::move(list).error());
        transfer::ImportResult merged = transfer::merge_import(std::move(list).value(), *pending, *choices);
        if (auto saved = plants::save_plants(state.plant_store, merged.plants); !saved)
            return Answer::error(std::move(saved).error());
        return import_result_answer(merged);
    };
}

}  // namespace vtr::lib
