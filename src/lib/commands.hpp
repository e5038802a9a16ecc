// The command layer: the table of commands, argument reading with the
// shell's texts, answers, and the helpers every command body uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "camera/proxy.hpp"
#include "camera/ptz.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "lib/app_state.hpp"
#include "ws_proxy/connect.hpp"

namespace vtr::lib {

// The message, then ": " and each cause from the outermost to the innermost.
std::string error_text(ErrorChain e);

// n random bytes from the system's generator as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

// What a command answers: a JSON value (as text) or an error text.
struct Answer {
    bool ok = true;
    std::string body;

    static Answer value(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer value(const nlohmann::ordered_json& j);
    static Answer null() { return {true, "null"}; }
    static Answer error(std::string text) { return {false, std::move(text)}; }
    static Answer error(ErrorChain e) { return {false, error_text(std::move(e))}; }
};

// An argument that is missing or does not read as its type; the call is
// rejected with `what()` and the body does not run.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The argument object of one call.
class Args {
public:
    Args(std::string command, json::Value object) : command_(std::move(command)), object_(std::move(object)) {}

    const std::string& command() const { return command_; }

    // A required argument read by `read` (which throws json::ReadFailure).
    template <typename F>
    auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<const json::Value&>())) {
        const json::Value* v = object_.find(key);
        if (!v) throw ArgError("command " + command_ + " missing required key " + std::string(key));
        return convert(key, *v, read);
    }
    // An optional argument: a missing key or null is none.
    template <typename F>
    auto optional(std::string_view key, F&& read) const
        -> std::optional<decltype(read(std::declval<const json::Value&>()))> {
        const json::Value* v = object_.find(key);
        if (!v || v->is_null()) return std::nullopt;
        return convert(key, *v, read);
    }

    std::string text(std::string_view key) const {
        return required(key, [](const json::Value& v) { return json::expect_string(v); });
    }
    std::optional<std::string> optional_text(std::string_view key) const {
        return optional(key, [](const json::Value& v) { return json::expect_string(v); });
    }
    bool boolean(std::string_view key) const {
        return required(key, [](const json::Value& v) { return json::expect_bool(v); });
    }

private:
    template <typename F>
    auto convert(std::string_view key, const json::Value& v, F&& read) const {
        try {
            return read(v);
        } catch (const json::ReadFailure& f) {
            throw ArgError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + f.what());
        }
    }

    std::string command_;
    json::Value object_;
};

using HandlerBody = Answer (*)(AppState& state, const Args& args);
using TaskBody = boost::asio::awaitable<Answer> (*)(std::shared_ptr<AppState> state, Args args);
// What is left of a call once its handler part has run: the file work and
// the sealing, which would hold the window's thread; it gives the answer.
// The dispatcher keeps the AppState alive while it runs.
using BlockingWork = std::function<Answer()>;
using HandlerThenPoolBody = BlockingWork (*)(AppState& state, const Args& args);

// One row of the command table: a body that runs in the handler, on the
// thread that delivers the call; one that runs as a detached task; or one
// whose handler part (arguments, and what must be taken from the state in
// the order of the calls) runs in the handler and whose blocking work then
// runs on the blocking pool, which answers the call.
struct CommandEntry {
    std::string_view name;
    HandlerBody in_handler = nullptr;
    TaskBody task = nullptr;
    HandlerThenPoolBody in_handler_then_pool = nullptr;
};

std::span<const CommandEntry> command_table();

// Command bodies.
Answer list_plants(AppState& state, const Args& args);
Answer delete_plant(AppState& state, const Args& args);
Answer take_startup_file(AppState& state, const Args& args);
boost::asio::awaitable<Answer> save_plant(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> status(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> disconnect(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> close_vnc(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> service_info(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> service_start(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> service_stop(std::shared_ptr<AppState> state, Args args);

// Arguments plantId (text) and visuId (text or null; null and "" select the
// plant's own VNC). Answers {"wsUrl", "localVncPort", "vncPassword"}.
boost::asio::awaitable<Answer> connect(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> connect_with_limits(std::shared_ptr<AppState> state, Args args,
                                                   ws_proxy::ConnectLimits limits);

// Keeps the record in `slot` when it belongs to `plant` and its route still
// works, else replaces it with a record on a route to the plant (connect's
// tunnel request); the error is the user's text. The caller holds the
// connection lock.
boost::asio::awaitable<Result<PlantConnection*>> ensure_connection(AppState& state,
                                                                   std::optional<PlantConnection>& slot,
                                                                   const plants::Plant& plant);

// Argument plantId. Opens the plant's camera proxy (or refreshes the
// running one) and answers {"baseUrl": "http://127.0.0.1:{port}/{token}"}.
boost::asio::awaitable<Answer> camera_open(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Answer> camera_open_with(std::shared_ptr<AppState> state, Args args,
                                                camera::ProxyOptions options);
// Arguments plantId, cameraId: null when one snapshot could be taken.
boost::asio::awaitable<Answer> camera_check(std::shared_ptr<AppState> state, Args args);
// Arguments plantId, cameraId: opens the camera's web proxy (or reuses the
// running one) and its window "cam-{id}", or focuses the open window; null.
boost::asio::awaitable<Answer> camera_web(std::shared_ptr<AppState> state, Args args);
// The window label of a camera: "cam-" and the id when it holds only ASCII
// letters, digits and hyphens; otherwise "cam-", those of its characters, "_"
// and eight hex digits of a hash of the whole id, so that ids that reduce
// alike keep windows of their own.
std::string camera_window_label(std::string_view camera_id);
// Arguments plantId, cameraId, action (a PtzAction): null when done.
boost::asio::awaitable<Answer> camera_ptz(std::shared_ptr<AppState> state, Args args);
// Arguments plantId, cameraId: the camera's presets [{"no", "name"}] by number.
boost::asio::awaitable<Answer> camera_ptz_presets(std::shared_ptr<AppState> state, Args args);
// The reader of the "action" argument (throws json::ReadFailure).
camera::PtzAction read_ptz_action(const json::Value& v);

// Writes the selected plants ("ids", "includePasswords") into an export file
// protected by "password" at "path" (extension fixed to "vantiro"); answers
// the number of plants written.
boost::asio::awaitable<Answer> export_plants(std::shared_ptr<AppState> state, Args args);
// Opens the export file at "path" with "password", keeps its plants as the
// pending import and answers one preview row per plant.
boost::asio::awaitable<Answer> import_open(std::shared_ptr<AppState> state, Args args);
// In the handler: reads "choices" (a refusal leaves the pending import in
// place) and takes the pending import out. The work it gives back merges it
// by the choices (null discards it), saves the list and answers the new
// plant list with the counts.
BlockingWork import_apply(AppState& state, const Args& args);

}  // namespace vtr::lib
