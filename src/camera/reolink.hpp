// The Reolink JSON interface: POSTs to /cgi-bin/api.cgi authorised by a
// login token (or, for cameras without token login, by user name and
// password in the query), the camera's error codes, and the logout when a
// camera client ends.
//
// The login state of a client sits behind its state lock, so all Reolink
// traffic of one client runs one request at a time. Every wait under that
// lock has a time limit (connection, answer head, body), so one stalled
// camera never keeps its pictures and moves waiting for good.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "camera/client.hpp"
#include "json/json.hpp"

namespace vtr::camera {

inline constexpr std::string_view kReolinkApi = "/cgi-bin/api.cgi";
// Answer limits: API calls, and Login answers.
inline constexpr std::uint64_t kReolinkAnswerLimit = 1048576;
inline constexpr std::uint64_t kReolinkLoginLimit = 262144;

// What a Reolink command ended with: the answer's "value" (null when it has
// none), or the error; `camera_code` is the camera's rspCode when the
// camera answered with an error object.
struct ReolinkOutcome {
    Result<json::Value> result;
    std::optional<std::int64_t> camera_code;
};

// One command with a login. `param` is written compactly with the members of
// every object in byte order of their names.
boost::asio::awaitable<ReolinkOutcome> reolink_command(std::shared_ptr<CameraClient> client, std::string command,
                                                       std::uint8_t action, nlohmann::json param);
// The same, as a plain result.
boost::asio::awaitable<Result<json::Value>> reolink_call(std::shared_ptr<CameraClient> client, std::string command,
                                                         std::uint8_t action, nlohmann::json param);

// Makes sure `state` holds a valid token or is in no-login mode; the caller
// holds the client's state lock.
boost::asio::awaitable<Result<void>> reolink_login(std::shared_ptr<CameraClient> client, ReolinkLoginState& state);

// "token=…", or "user=…&password=…" percent-encoded.
std::string reolink_auth_query(const CameraClient& client, const ReolinkLoginState& state);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string percent_encode(std::string_view text);

// True when every byte is an unreserved URL character (a token the
// program can put into a query as it is).
bool is_unreserved(std::string_view text);

// The camera's error object in a body: (rspCode, detail), or none.
std::optional<std::pair<std::int64_t, std::string>> reolink_error(std::string_view body);

// The user text for a Reolink error code.
std::string reolink_code_error(std::string_view camera_name, std::int64_t code, std::string_view detail);

// Drops the token and remembers a refusal with `text` (answers -7 and -27).
void reolink_refuse(const CameraClient& client, ReolinkLoginState& state, std::string text);

// The first element of an array (null for an empty one) or the value itself.
const json::Value& reolink_first(const json::Value& answer);

// Ends a login: one POST of Logout with the token, one read, then closes.
// Ignores every failure and logs nothing.
boost::asio::awaitable<void> reolink_logout_task(std::shared_ptr<tunnel::TunnelRoute> route,
                                                 boost::asio::ip::tcp::endpoint addr, std::string host,
                                                 std::string token, CameraLimits limits);

}  // namespace vtr::camera
