// camera_open, camera_check, camera_web, camera_ptz and camera_ptz_presets:
// the camera proxy of the connection record and the cameras reached through it.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "camera/snapshot.hpp"
#include "json/record.hpp"
#include "lib/commands.hpp"
#include "plants/store.hpp"
#include "runtime/runtime.hpp"
#include "text/controls.hpp"

namespace vtr::lib {

using nlohmann::ordered_json;

namespace {

// Shared by session_camera and camera_web so that both refuse with the same text; a connection to
// a different plant counts as no connection.
constexpr const char* kNoConnection = "Keine Verbindung zu diesem Kraftwerk";
constexpr const char* kCamerasClosed = "Kameras nicht geöffnet";

struct CameraOpenArgs {
    std::string plant_id;
};
struct CameraArgs {
    std::string plant_id;
    std::string camera_id;
};
struct CameraPtzArgs {
    std::string plant_id;
    std::string camera_id;
    camera::PtzAction action;
};

CameraOpenArgs read_camera_open_args(const Args& args) { return {args.text("plantId")}; }
CameraArgs read_camera_args(const Args& args) { return {args.text("plantId"), args.text("cameraId")}; }
// The action goes through read_ptz_action, so its fields are already typed and range-checked
// before camera_ptz asks for the connection lock.
CameraPtzArgs read_camera_ptz_args(const Args& args) {
    CameraPtzArgs a;
    a.plant_id = args.text("plantId");
    a.camera_id = args.text("cameraId");
    a.action = args.required("action", &read_ptz_action);
    return a;
}

// The PTZ readers need a 32-bit signed number, and json.hpp only offers the 64-bit one, so this
// narrows expect_i64 and keeps its message style. A value that is not a number is refused first,
// so that its message names i32 directly.
std::int32_t expect_i32(const json::Value& v) {
    if (v.kind != json::Kind::Number) json::fail_type(v, "i32");
    std::int64_t n = 0;
    try {
        n = json::expect_i64(v);
    } catch (const json::ReadFailure& f) {
        std::string message = f.what();
        // Only the type name at the end of the message changes, for example "expected i64" to
        // "expected i32"; the offset is passed on, so a position added later still points at the
        // same value.
        if (message.ends_with("i64")) message.replace(message.size() - 3, 3, "i32");
        throw json::ReadFailure(message, f.offset);
    }
    // Needed before the cast: 3000000000 fits int64_t but is above INT32_MAX (2147483647), so it
    // is refused here instead of being narrowed to a different number.
    if (n < INT32_MIN || n > INT32_MAX)
        throw json::ReadFailure("invalid value: integer `" + std::to_string(n) + "`, expected i32", v.end);
    return static_cast<std::int32_t>(n);
}

// The camera of the connected plant's open proxy, or the user's text. The
// connection lock is held only for the lookup.
boost::asio::awaitable<Result<std::shared_ptr<camera::CameraClient>>> session_camera(AppState& state,
                                                                                     const std::string& plant_id,
                                                                                     const std::string& camera_id) {
    auto conn = co_await state.connection.lock();
    if (!*conn || (*conn)->plant_id != plant_id) co_return ErrorChain(kNoConnection);
    if (!(*conn)->cameras) co_return ErrorChain(kCamerasClosed);
    // The client is handed out as a shared_ptr, so the caller can go on using it after the lock is
    // released at the end of this coroutine, even if the connection record is dropped meanwhile.
    co_return (*conn)->cameras->find_camera(camera_id);
}

// The shell's answer to a window request, resuming the command on its own
// executor. A shell that drops the request unanswered counts as a failure.
boost::asio::awaitable<std::optional<std::string>> open_window(AppHandle& app, CameraWindow window) {
    using Outcome = std::optional<std::string>;
    // Turns the shell's callback into something co_await can wait for. The lambda holds `app` by
    // reference, so the caller must keep the shell alive until the answer arrives; camera_web does
    // so through its own `state` pointer.
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        [&app](auto handler, CameraWindow w) {
            using Handler = decltype(handler);
            // Resumes the waiting coroutine exactly once: either the callback calls resume, or the
            // destructor does it with a failure text when the last owner lets go. Without the
            // destructor, a dropped callback would leave the command without an answer.
            struct Once {
                explicit Once(Handler h) : handler(std::move(h)) {}
                ~Once() {
                    if (!done) resume(Outcome("das Fenstersystem hat nicht geantwortet"));
                }
                void resume(Outcome outcome) {
                    // Set before the handler is moved out, so that neither the destructor nor a
                    // later call of the callback tries to use the emptied handler.
                    done = true;
                    // The executor must be read from the handler before the move in the next
                    // statement. Posting to it, instead of calling the handler here, keeps the
                    // command from running on whatever thread the shell answers on.
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(
                        ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
                }
                Handler handler;
                bool done = false;
            };
            // A use_awaitable handler can only be moved, so shared ownership is what lets the
            // callback be copied; all copies then refer to one `done` flag.
            auto once = std::make_shared<Once>(std::move(handler));
            app.open_camera_window(std::move(w), [once](Outcome outcome) {
                if (!once->done) once->resume(std::move(outcome));
            });
        },
        boost::asio::use_awaitable, std::move(window));
}

camera::ProxyOptions default_proxy_options() {
    camera::ProxyOptions o;
    // Takes the executor of the program's runtime, not that of the command that happens to open
    // the proxy. camera_open_with accepts other options from its caller.
    o.logout_executor = runtime::runtime().get_executor();
    return o;
}

}  // namespace

// Reads a tagged action in one of two shapes. As an object, {"kind":"move","pan":0.5,"tilt":-1}
// names its fields; as an array, ["move",0.5,-1] gives the tag first and then the values in table
// order. Both end in the same field tables below, and failures are thrown as ReadFailure.
camera::PtzAction read_ptz_action(const json::Value& v) {
    using namespace camera::ptz;
    // Used only for the "unknown variant" message; a new action needs an entry here as well as its
    // own branch below.
    static constexpr std::array<std::string_view, 5> kKinds{"preset", "move", "zoom", "center", "home"};
    const json::Value* kind = nullptr;
    json::Value fields;
    if (v.kind == json::Kind::Object) {
        kind = v.find("kind");
        if (!kind) throw json::ReadFailure("missing field `kind`", v.end);
        // The tag stays among the members, which does no harm: read_record skips keys that are not
        // in its table.
        fields = v;
    } else if (v.kind == json::Kind::Array) {
        // Must come before front(), which is undefined on an empty vector.
        if (v.items.empty()) throw json::ReadFailure("invalid length 0, expected tag", v.end);
        kind = &v.items.front();
        fields.kind = json::Kind::Array;
        // The tag is cut off so that the first remaining item meets the first row of the field
        // table. `end` is copied too, because read_record reports a too short array at that
        // offset.
        fields.items.assign(v.items.begin() + 1, v.items.end());
        fields.end = v.end;
    } else {
        json::fail_type(v, "internally tagged enum PtzAction");
    }
    if (kind->kind != json::Kind::String) json::fail_type(*kind, "variant identifier");
    const std::string& name = kind->text;
    // Follows the shape of the input, as read_record refuses arrays unless told otherwise.
    const auto form = v.kind == json::Kind::Array ? json::RecordForm::ObjectOrArray : json::RecordForm::Object;
    if (name == "preset") {
        static const json::Field<Preset> f[] = {{"no", json::set<&Preset::no, json::expect_u32>, json::kRequired}};
        return json::read_record(fields, "variant PtzAction::Preset", f, form);
    }
    if (name == "move") {
        // The row order is part of the array format: swapping pan and tilt here would silently
        // swap the two values of ["move",0.5,-1].
        static const json::Field<Move> f[] = {{"pan", json::set<&Move::pan, json::expect_f64>, json::kRequired},
                                              {"tilt", json::set<&Move::tilt, json::expect_f64>, json::kRequired}};
        return json::read_record(fields, "variant PtzAction::Move", f, form);
    }
    if (name == "zoom") {
        // Steps are signed, hence expect_i32, where preset and center take unsigned numbers.
        static const json::Field<Zoom> f[] = {{"steps", json::set<&Zoom::steps, expect_i32>, json::kRequired}};
        return json::read_record(fields, "variant PtzAction::Zoom", f, form);
    }
    if (name == "center") {
        // In array form ["center",10,20,30,40] fills x=10, y=20, w=30 and h=40.
        static const json::Field<Center> f[] = {{"x", json::set<&Center::x, json::expect_u32>, json::kRequired},
                                                {"y", json::set<&Center::y, json::expect_u32>, json::kRequired},
                                                {"w", json::set<&Center::w, json::expect_u32>, json::kRequired},
                                                {"h", json::set<&Center::h, json::expect_u32>, json::kRequired}};
        return json::read_record(fields, "variant PtzAction::Center", f, form);
    }
    // This action has no fields, so anything else in the value is not looked at.
    if (name == "home") return Home{};
    std::string expected;
    // The separator is left out while the text is still empty, giving "`preset`, `move`, ..."
    // without a leading comma.
    for (auto k : kKinds) expected += std::string(expected.empty() ? "" : ", ") + "`" + std::string(k) + "`";
    throw json::ReadFailure("unknown variant `" + name + "`, expected one of " + expected, kind->end);
}

boost::asio::awaitable<Answer> camera_open(std::shared_ptr<AppState> state, Args args) {
    co_return co_await camera_open_with(std::move(state), std::move(args), default_proxy_options());
}

// Plant and camera list are checked first, so a plant without cameras never causes a connection to
// be made. After that the connection lock is held to the end, across ensure_connection and the
// start of the proxy, so two calls at once cannot both find `cameras` empty and start a proxy
// each.
boost::asio::awaitable<Answer> camera_open_with(std::shared_ptr<AppState> state, Args args,
                                                camera::ProxyOptions options) {
    const CameraOpenArgs a = read_camera_open_args(args);
    auto plant = plants::find_plant(state->plant_store, a.plant_id);
    if (!plant) co_return Answer::error(std::move(plant.error()));
    if (plant->cameras.empty()) co_return Answer::error("Für dieses Kraftwerk sind keine Kameras hinterlegt.");

    auto slot = co_await state->connection.lock();
    auto record = co_await ensure_connection(*state, *slot, *plant);
    if (!record) co_return Answer::error(record.error().text());
    PlantConnection& rec = **record;
    if (rec.cameras) {
        // A proxy that is already running is kept and only gets the current camera list, so
        // repeated calls pick up changes in the stored plant.
        rec.cameras->set_cameras(plant->cameras);
    } else {
        auto proxy = camera::LocalCameraProxy::start(rec.route, std::move(options));
        if (!proxy) co_return Answer::error(std::move(proxy.error()));
        (*proxy)->set_cameras(plant->cameras);
        // Stored only once it has started and knows its cameras. If the start fails, `cameras`
        // stays empty and the next camera_open tries again.
        rec.cameras = std::move(proxy).value();
    }
    ordered_json answer = ordered_json::object();
    answer["baseUrl"] = rec.cameras->base_url();
    co_return Answer::value(answer);
}

boost::asio::awaitable<Answer> camera_check(std::shared_ptr<AppState> state, Args args) {
    const CameraArgs a = read_camera_args(args);
    auto client = co_await session_camera(*state, a.plant_id, a.camera_id);
    if (!client) co_return Answer::error(std::move(client.error()));
    // The picture is fetched only to prove that the camera answers and is then dropped; success is
    // a null answer. The connection lock is already free, so a slow camera does not block other
    // commands.
    auto picture = co_await camera::fetch_snapshot(std::move(client).value());
    if (!picture) co_return Answer::error(std::move(picture.error()));
    co_return Answer::null();
}

std::string camera_window_label(std::string_view camera_id) {
    std::string label = "cam-";
    bool reduced = false;
    // FNV-1a over the whole id: ids that reduce alike keep labels of their own.
    std::uint32_t hash = 2166136261u;
    for (char c : camera_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep)
            label += c;
        else
            reduced = true;
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    if (!reduced) return label;
    // "_" stands in no clean id, so no kept label can take this one.
    return label + fmt::format("_{:08x}", hash);
}

boost::asio::awaitable<Answer> camera_web(std::shared_ptr<AppState> state, Args args) {
    const CameraArgs a = read_camera_args(args);
    // Read before the lock and answered after the checks that camera_check
    // makes, in that order.
    auto plant = plants::find_plant(state->plant_store, a.plant_id);

    CameraWindow window;
    std::string camera_name;
    {
        auto conn = co_await state->connection.lock();
        if (!*conn || (*conn)->plant_id != a.plant_id) co_return Answer::error(kNoConnection);
        if (!(*conn)->cameras) co_return Answer::error(kCamerasClosed);
        auto& proxy = *(*conn)->cameras;
        auto client = proxy.find_camera(a.camera_id);
        if (!client) co_return Answer::error(std::move(client.error()));
        if (!plant) co_return Answer::error(std::move(plant.error()));
        auto stored = std::find_if(plant->cameras.begin(), plant->cameras.end(),
                                   [&](const plants::Camera& c) { return c.id == a.camera_id; });
        if (stored == plant->cameras.end()) co_return Answer::error("Kamera nicht gefunden");
        camera_name = stored->name;
        auto url = proxy.web_proxy_url(a.camera_id, std::move(client).value());
        if (!url) co_return Answer::error(std::move(url.error()));
        window.url = std::move(url).value();
        window.origin = window.url.substr(0, window.url.find('/', std::string_view("http://").size()));
    }
    window.label = camera_window_label(a.camera_id);
    // Names from an exchange file could otherwise break the title or carry
    // terminal sequences into the window manager's lists.
    window.title = text::single_line(camera_name) + " – " + text::single_line(plant->name) + " · Vantiro";
    window.width = 1200;
    window.height = 800;
    if (!state->app) co_return Answer::error("Fenster konnte nicht geöffnet werden: kein Fenstersystem");
    if (auto failed = co_await open_window(*state->app, std::move(window)))
        co_return Answer::error("Fenster konnte nicht geöffnet werden: " + *failed);
    co_return Answer::null();
}

boost::asio::awaitable<Answer> camera_ptz(std::shared_ptr<AppState> state, Args args) {
    // Not const, unlike the other argument records, because the action is moved out below.
    CameraPtzArgs a = read_camera_ptz_args(args);
    auto client = co_await session_camera(*state, a.plant_id, a.camera_id);
    if (!client) co_return Answer::error(std::move(client.error()));
    auto done = co_await camera::camera_ptz(std::move(client).value(), std::move(a.action));
    if (!done) co_return Answer::error(std::move(done.error()));
    co_return Answer::null();
}

boost::asio::awaitable<Answer> camera_ptz_presets(std::shared_ptr<AppState> state, Args args) {
    const CameraArgs a = read_camera_args(args);
    auto client = co_await session_camera(*state, a.plant_id, a.camera_id);
    if (!client) co_return Answer::error(std::move(client.error()));
    auto presets = co_await camera::camera_ptz_presets(std::move(client).value());
    if (!presets) co_return Answer::error(std::move(presets.error()));
    // Starts as an explicit array so that a camera without presets answers [] and not null, which
    // is what a default-constructed ordered_json would give.
    ordered_json list = ordered_json::array();
    for (const auto& p : *presets) {
        ordered_json j = ordered_json::object();
        j["no"] = p.no;
        j["name"] = p.name;
        list.push_back(std::move(j));
    }
    co_return Answer::value(list);
}

}  // namespace vtr::lib
