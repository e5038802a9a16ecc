#include "transfer/commands.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/plant_editing.hpp"
#include "lib/runtime.hpp"
#include "plants/store.hpp"
#include "transfer/export_file.hpp"
#include "transfer/files.hpp"
#include "transfer/merge.hpp"

#ifndef VTR_PROGRAM_VERSION
#error "VTR_PROGRAM_VERSION must name the program's version"
#endif

namespace vtr::transfer {

using lib::Answer;
using plants::Plant;

namespace {

// Runs `work` on the blocking pool and completes on the caller's own
// executor with its value, or with the exception that ended it.
template <typename F, typename Token>
auto async_on_blocking_pool(F work, Token&& token) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::async_initiate<Token, void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, F work) {
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(lib::blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                                     home]() mutable {
                std::optional<R> result;
                std::exception_ptr failure;
                try {
                    result.emplace(work());
                } catch (...) {
                    failure = std::current_exception();
                }
                boost::asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        token, std::move(work));
}

Answer task_failed(const std::exception& e) {
    return Answer::error(std::string("Hintergrundaufgabe fehlgeschlagen: ") + e.what());
}

std::vector<std::string> text_list(const json::Value& v) {
    std::vector<std::string> out;
    for (const json::Value& item : json::expect_array(v)) out.push_back(json::expect_string(item));
    return out;
}

bool carries_password(const ExportedPlant& r) {
    if (r.vnc_password) return true;
    for (const auto& c : r.cameras)
        if (c.password) return true;
    for (const auto& v : r.visus)
        if (v.password) return true;
    return false;
}

// One ImportPreviewRow, keys in their order.
nlohmann::ordered_json import_preview_row(std::size_t index, const ExportedPlant& r, const std::vector<Plant>& stored) {
    bool conflict = false;
    for (const Plant& p : stored)
        if (same_plant_name(p.name, r.name)) conflict = true;
    auto error = validate_exported_plant(r);
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["index"] = index;
    row["name"] = r.name;
    row["vncHost"] = r.vnc_host;
    row["vncPort"] = r.vnc_port;
    row["hasPassword"] = carries_password(r);
    row["cameras"] = r.cameras.size();
    row["visus"] = r.visus.size();
    row["conflict"] = conflict;
    row["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return row;
}

// The ImportResult answer: "plants" as every plant-list answer, then the counts.
Answer import_result_answer(const ImportResult& r) {
    return Answer::value("{\"plants\":" + lib::plant_list_answer(r.plants) + ",\"added\":" + std::to_string(r.added) +
                         ",\"replaced\":" + std::to_string(r.replaced) + ",\"skipped\":" + std::to_string(r.skipped) +
                         "}");
}

}  // namespace

boost::asio::awaitable<Answer> export_plants(std::shared_ptr<lib::AppState> state, lib::Args args) {
    std::vector<std::string> ids = args.required("ids", text_list);
    bool include_passwords = args.boolean("includePasswords");
    std::string password = args.text("password");
    std::string path = args.text("path");

    auto list = plants::load_plants(state->plant_store);
    if (!list) co_return Answer::error(std::move(list).error());
    std::vector<ExportedPlant> selected;
    for (const Plant& p : list.value()) {
        for (const std::string& id : ids) {
            if (p.id != id) continue;
            selected.push_back(to_exported_plant(p, include_passwords));
            break;
        }
    }
    const std::size_t count = selected.size();

    // A named closure: g++ 12 mishandles closures that are temporaries of a
    // co_await expression.
    auto build = [records = std::move(selected), password = std::move(password)]() mutable {
        return build_export_file(std::move(records), password, "Vantiro " VTR_PROGRAM_VERSION);
    };
    std::optional<Result<std::string>> built;
    try {
        built = co_await async_on_blocking_pool(std::move(build), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return task_failed(e);
    }
    if (!*built) co_return Answer::error(std::move(*built).error());

    if (auto written = write_export_file(with_export_extension(path), built->value()); !written)
        co_return Answer::error(std::move(written).error());
    co_return Answer::value(nlohmann::ordered_json(count));
}

boost::asio::awaitable<Answer> import_open(std::shared_ptr<lib::AppState> state, lib::Args args) {
    std::string path = args.text("path");
    std::string password = args.text("password");

    auto file = read_import_file(path);
    if (!file) co_return Answer::error(std::move(file).error());

    auto open = [bytes = std::move(file).value(), password = std::move(password)] {
        return open_export_file(bytes, password);
    };
    std::optional<Result<std::vector<ExportedPlant>>> opened;
    try {
        opened = co_await async_on_blocking_pool(std::move(open), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return task_failed(e);
    }
    if (!*opened) co_return Answer::error(std::move(*opened).error());
    std::vector<ExportedPlant> records = std::move(*opened).value();

    auto stored = plants::load_plants(state->plant_store);
    if (!stored) co_return Answer::error(std::move(stored).error());

    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < records.size(); ++i) rows.push_back(import_preview_row(i, records[i], stored.value()));

    state->pending_import.replace(std::move(records));
    co_return Answer::value(rows);
}

Answer import_apply(lib::AppState& state, const lib::Args& args) {
    auto choices = args.optional("choices", import_choices_from);
    auto pending = state.pending_import.take();

    if (!pending || !choices) {
        auto list = plants::load_plants(state.plant_store);
        if (!list) return Answer::error(std::move(list).error());
        return import_result_answer(ImportResult{std::move(list).value()});
    }

    std::lock_guard lock(plants::plant_list_lock());
    auto list = plants::load_plants(state.plant_store);
    if (!list) return Answer::error(std::move(list).error());
    ImportResult merged = merge_import(std::move(list).value(), *pending, *choices);
    if (auto saved = plants::save_plants(state.plant_store, merged.plants); !saved)
        return Answer::error(std::move(saved).error());
    return import_result_answer(merged);
}

}  // namespace vtr::transfer
