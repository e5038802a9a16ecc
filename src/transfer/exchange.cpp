#include "transfer/exchange.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "runtime/runtime.hpp"
#include "transfer/export_file.hpp"
#include "transfer/files.hpp"

#ifndef VTR_PROGRAM_VERSION
#error "VTR_PROGRAM_VERSION must name the program's version"
#endif

namespace vtr::transfer {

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
            boost::asio::post(runtime::blocking_pool(), [handler = std::move(handler), work = std::move(work),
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

ErrorChain task_failed(const std::exception& e) {
    return ErrorChain(std::string("Hintergrundaufgabe fehlgeschlagen: ") + e.what());
}

bool carries_password(const ExportedPlant& r) {
    if (r.vnc_password) return true;
    for (const auto& c : r.cameras)
        if (c.password) return true;
    for (const auto& v : r.visus)
        if (v.password) return true;
    return false;
}

}  // namespace

std::vector<ExportedPlant> select_for_export(const std::vector<Plant>& list, const std::vector<std::string>& ids,
                                             bool include_passwords) {
    std::vector<ExportedPlant> selected;
    for (const Plant& p : list) {
        for (const std::string& id : ids) {
            if (p.id != id) continue;
            selected.push_back(to_exported_plant(p, include_passwords));
            break;
        }
    }
    return selected;
}

boost::asio::awaitable<Result<std::size_t>> export_plants(std::vector<ExportedPlant> records, std::string path,
                                                          std::string password) {
    const std::size_t count = records.size();

    // A named closure: g++ 12 mishandles closures that are temporaries of a
    // co_await expression.
    auto build = [records = std::move(records), password = std::move(password)]() mutable {
        return build_export_file(std::move(records), password, "Vantiro " VTR_PROGRAM_VERSION);
    };
    std::optional<Result<std::string>> built;
    try {
        built = co_await async_on_blocking_pool(std::move(build), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return task_failed(e);
    }
    if (!*built) co_return std::move(*built).error();

    if (auto written = write_export_file(with_export_extension(path), built->value()); !written)
        co_return std::move(written).error();
    co_return count;
}

boost::asio::awaitable<Result<std::vector<ExportedPlant>>> open_import(std::string path, std::string password) {
    auto file = read_import_file(path);
    if (!file) co_return std::move(file).error();

    auto open = [bytes = std::move(file).value(), password = std::move(password)] {
        return open_export_file(bytes, password);
    };
    std::optional<Result<std::vector<ExportedPlant>>> opened;
    try {
        opened = co_await async_on_blocking_pool(std::move(open), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return task_failed(e);
    }
    co_return std::move(*opened);
}

std::vector<ImportPreviewRow> import_preview(const std::vector<ExportedPlant>& records,
                                             const std::vector<Plant>& stored) {
    std::unordered_set<std::string> stored_names;
    for (const Plant& p : stored) stored_names.insert(plant_name_key(p.name));
    std::vector<ImportPreviewRow> rows;
    rows.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ExportedPlant& r = records[i];
        const bool conflict = stored_names.contains(plant_name_key(r.name));
        rows.push_back(ImportPreviewRow{i, r.name, r.vnc_host, r.vnc_port, carries_password(r), r.cameras.size(),
                                        r.visus.size(), conflict, validate_exported_plant(r)});
    }
    return rows;
}

}  // namespace vtr::transfer
