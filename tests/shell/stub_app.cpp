// A stand-in for the app core, so the shell runs end to end before (and
// independently of) the real command layer: "echo" answers its arguments,
// "emit" sends an event to window "main", "late" answers from another
// thread. VTR_STUB_SETUP_FAIL makes the setup step fail.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/app.hpp"
#include "shell/shell.hpp"

namespace vtr::lib {

struct AppState {
    std::shared_ptr<AppHandle> app;
};

void init_logging() { spdlog::set_level(spdlog::level::info); }

Result<std::shared_ptr<AppState>> setup_app(const std::vector<std::string>&, std::shared_ptr<AppHandle> app) {
    // Any value triggers this, even an empty one, because only the variable's presence is tested.
    if (std::getenv("VTR_STUB_SETUP_FAIL"))
        return ErrorChain("Anwendungsordner nicht gefunden").caused_by("no home folder");
    return std::make_shared<AppState>(AppState{std::move(app)});
}

// True means the call has been taken over and is answered here or later; on false, call is
// untouched and stays with the caller.
bool dispatch_command(const std::shared_ptr<AppState>& state, std::unique_ptr<CommandCall>& call) {
    if (call->name() == "echo") {
        std::unique_ptr<CommandCall> c = std::move(call);
        c->resolve(nlohmann::json::parse(c->args_json()).dump());
        return true;
    }
    if (call->name() == "emit") {
        std::unique_ptr<CommandCall> c = std::move(call);
        auto args = nlohmann::json::parse(c->args_json());
        // A missing event gives an empty name, and a missing payload is sent as null, since
        // operator[] adds the key to args.
        state->app->emit_to("main", args.value("event", ""), args["payload"].dump());
        c->resolve("null");
        return true;
    }
    if (call->name() == "late") {
        // The thread owns the call, so it can answer after this function has returned.
        std::thread([c = std::shared_ptr<CommandCall>(std::move(call))] { c->resolve("\"late\""); }).detach();
        return true;
    }
    return false;
}

bool has_export_extension(std::string_view ext) {
    constexpr std::string_view want = "vantiro";
    if (ext.size() != want.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        // Only ASCII letters are folded, so "VANTIRO" matches whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

std::optional<std::string_view> file_extension(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // "dir.d/file" has no extension because only the last path part counts, and a leading dot as
    // in ".vantiro" does not start one. "file." gives an empty extension. The returned view points
    // into path.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> find_export_argument(const std::vector<std::string>& args) {
    // Entry 0 is the program itself. The first match wins.
    for (size_t i = 1; i < args.size(); ++i) {
        auto ext = file_extension(args[i]);
        if (ext && has_export_extension(*ext)) return args[i];
    }
    return std::nullopt;
}

}  // namespace vtr::lib

int main(int argc, char** argv) { vtr::shell::run_desktop(std::vector<std::string>(argv, argv + argc)); }
