// The shell's updater calls: "plugin:updater|check" asks the built-in
// endpoints for a newer version, "plugin:updater|download_and_install"
// downloads the update the last check found, verifies it against the built-in
// key and puts it in place of the program's executable. Both run on a thread
// of their own; the download reports its progress as the event
// "updater://download" with the payloads
//   {"event":"Started","data":{"contentLength":N or null}}
//   {"event":"Progress","data":{"chunkLength":N}}
//   {"event":"Finished"}
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/command_call.hpp"
#include "update/updater.hpp"

namespace vtr::shell {

inline constexpr std::string_view kUpdaterEvent = "updater://download";

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public key file
    std::string current_version;
    std::string executable;  // the path read at start; empty when unknown
    update::UpdateLimits limits;
};

class Updater {
public:
    // `emit(event, json_payload)` may be called from any thread.
    using Emit = std::function<void(std::string event, std::string json_payload)>;
    Updater(UpdaterSettings settings, Emit emit);

    // args: {"timeout": milliseconds} (optional). Answers null or
    // {"version", "currentVersion", "date", "body"}.
    void check(const std::string& args_json, std::unique_ptr<lib::CommandCall> call);
    void download_and_install(std::unique_ptr<lib::CommandCall> call);

private:
    struct Shared {
        std::mutex mutex;
        std::optional<update::Release> found;
        bool installing = false;
    };
    UpdaterSettings settings_;
    Emit emit_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The answer of a check as the page reads it.
std::string check_answer_json(const std::optional<update::Release>& release, const std::string& current_version);

}  // namespace vtr::shell
