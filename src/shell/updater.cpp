#include "shell/updater.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "json/json.hpp"

namespace vtr::shell {

namespace {

constexpr std::chrono::milliseconds kLongestCheck{60'000};

// The time limit the page asked for, at most a minute; none asked: the
// manifest's own limit.
Result<std::chrono::milliseconds> read_check_timeout(const std::string& args_json, std::chrono::milliseconds fallback) {
    auto doc = json::parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
    if (!doc) return std::move(doc).error();
    const json::Value* timeout = doc->kind == json::Kind::Object ? doc->find("timeout") : nullptr;
    if (!timeout || timeout->is_null()) return fallback;
    auto ms = json::read_value(*timeout, [](const json::Value& v) { return json::expect_u64(v); });
    if (!ms) return std::move(ms).error().context("invalid args `timeout` for command `check`");
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(kLongestCheck.count()))));
}

}  // namespace

std::string check_answer_json(const std::optional<update::Release>& release, const std::string& current_version) {
    if (!release) return "null";
    nlohmann::ordered_json answer;
    answer["version"] = release->version.text;
    answer["currentVersion"] = current_version;
    answer["date"] = release->pub_date ? nlohmann::ordered_json(*release->pub_date) : nullptr;
    answer["body"] = release->notes ? nlohmann::ordered_json(*release->notes) : nullptr;
    return answer.dump();
}

Updater::Updater(UpdaterSettings settings, Emit emit) : settings_(std::move(settings)), emit_(std::move(emit)) {}

void Updater::check(const std::string& args_json, std::unique_ptr<lib::CommandCall> call) {
    auto timeout = read_check_timeout(args_json, settings_.limits.manifest.timeout);
    if (!timeout) {
        call->reject(timeout.error().text());
        return;
    }
    std::thread([settings = settings_, shared = shared_, timeout = *timeout, call = std::move(call)] {
        auto found = update::check_for_update(settings.endpoints, settings.current_version, timeout, settings.limits);
        if (!found) {
            spdlog::debug("update check: {}", found.error().text());
            call->reject(found.error().text());
            return;
        }
        {
            // No update is news too: a release found earlier may have been withdrawn.
            std::lock_guard lock(shared->mutex);
            shared->found = *found;
        }
        call->resolve(check_answer_json(*found, settings.current_version));
    }).detach();
}

void Updater::download_and_install(std::unique_ptr<lib::CommandCall> call) {
    std::optional<update::Release> release;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->installing) {
            call->reject("es wird bereits ein Update installiert");
            return;
        }
        if (!shared_->found) {
            call->reject("kein Update gefunden");
            return;
        }
        release = shared_->found;
        shared_->installing = true;
    }
    std::thread([settings = settings_, shared = shared_, emit = emit_, release = std::move(*release),
                 call = std::move(call)] {
        auto done = [&]() -> Result<void> {
            if (settings.executable.empty()) return ErrorChain("der Pfad des Programms ist unbekannt");
            auto key = update::read_public_key_setting(settings.pubkey);
            if (!key) return std::move(key).error();
            update::FetchProgress progress{
                [&](std::optional<std::uint64_t> length) {
                    nlohmann::ordered_json payload{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}};
                    if (length) payload["data"]["contentLength"] = *length;
                    emit(std::string(kUpdaterEvent), payload.dump());
                },
                [&](std::size_t chunk) {
                    emit(std::string(kUpdaterEvent),
                         nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}.dump());
                }};
            auto finished = [&] { emit(std::string(kUpdaterEvent), R"({"event":"Finished"})"); };
            return update::download_and_install(release, *key, settings.executable, progress, finished,
                                                settings.limits);
        }();
        {
            std::lock_guard lock(shared->mutex);
            shared->installing = false;
        }
        if (!done) {
            spdlog::error("update {} not installed: {}", release.version.text, done.error().text());
            call->reject(done.error().text());
            return;
        }
        spdlog::info("update {} installed in {}", release.version.text, settings.executable);
        call->resolve("null");
    }).detach();
}

}  // namespace vtr::shell
