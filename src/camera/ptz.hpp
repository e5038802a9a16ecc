// Pan, tilt and zoom of Axis cameras (VAPIX ptz.cgi, one GET per command)
// and Reolink cameras (PtzCtrl: a start, a timed wait and a Stop), and the
// cameras' stored presets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "camera/client.hpp"
#include "json/json.hpp"

namespace vtr::camera {

inline constexpr std::string_view kAxisPtzPath = "/axis-cgi/com/ptz.cgi";
// Largest Axis answer bodies read: a command's, and the preset list's.
inline constexpr std::uint64_t kAxisPtzAnswerLimit = 65536;
inline constexpr std::uint64_t kAxisPresetLimit = 262144;

namespace ptz {
struct Preset {
    std::uint32_t no = 0;
};
struct Move {
    double pan = 0;
    double tilt = 0;
};
struct Zoom {
    std::int32_t steps = 0;
};
struct Center {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
};
struct Home {};
}  // namespace ptz

// One pan/tilt/zoom command; positive pan turns right, positive tilt up,
// positive zoom zooms in; a centre point is given in a picture of w × h pixels.
using PtzAction = std::variant<ptz::Preset, ptz::Move, ptz::Zoom, ptz::Center, ptz::Home>;

struct PtzPreset {
    std::uint32_t no = 0;
    std::string name;
    bool operator==(const PtzPreset&) const = default;
};

// A Reolink PtzCtrl call: its parameter object and, for a move or zoom, how
// long the motion runs before the Stop.
struct ReolinkPtzCall {
    nlohmann::json param;
    std::optional<std::chrono::milliseconds> motion;
};

// The call for `action`, or the user's error when the action is refused
// (nothing is then sent).
Result<ReolinkPtzCall> reolink_ptz_call(const PtzAction& action);
// {"channel":0,"op":op,"speed":32}.
nlohmann::json reolink_ptz_param(std::string_view op);

// The Axis query for `action` (without "&camera=1"), or the user's error.
Result<std::string> axis_ptz_query(const PtzAction& action);

// Moves the camera; nothing is sent for an action the camera's maker cannot do.
boost::asio::awaitable<Result<void>> camera_ptz(std::shared_ptr<CameraClient> client, PtzAction action);

// The camera's presets sorted by number; fails when the camera cannot be steered.
boost::asio::awaitable<Result<std::vector<PtzPreset>>> camera_ptz_presets(std::shared_ptr<CameraClient> client);

// The presets of an Axis answer body (Latin-1 lines "presetposno{n}={name}").
std::vector<PtzPreset> axis_presets(std::string_view body);
std::optional<PtzPreset> axis_preset_line(std::string_view line);
// The enabled presets of a GetPtzPreset answer value.
std::vector<PtzPreset> reolink_presets(const json::Value& value);
std::optional<PtzPreset> reolink_preset(const json::Value& element);

}  // namespace vtr::camera
