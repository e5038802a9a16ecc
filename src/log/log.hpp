// The log facade: one logger per target ("vtr_app_lib::plants", ...), all
// writing into one distributing sink, so tests can add a sink of their own.
// That sink writes every message in its escaped form (log::escaped) to the
// sinks it holds: names from files, a peer's texts and everything else reach
// the log on one line, whatever the call site passed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace vtr::log {

inline constexpr std::string_view kApp = "vtr_app_lib";
inline constexpr std::string_view kPlants = "vtr_app_lib::plants";
inline constexpr std::string_view kTunnel = "vtr_app_lib::tunnel";
inline constexpr std::string_view kWsProxy = "vtr_app_lib::ws_proxy";
inline constexpr std::string_view kRfbDiag = "vtr_app_lib::rfb_diag";
inline constexpr std::string_view kCamera = "vtr_app_lib::camera";
inline constexpr std::string_view kTransfer = "vtr_app_lib::transfer";
inline constexpr std::string_view kRuntime = "vtr_app_lib::runtime";
inline constexpr std::string_view kService = "vtr_app_lib::service";

// The sink every logger writes into; empty until install_stderr or a test
// adds one. The sinks it holds receive each message escaped.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Standard error as the sink, with the filter (a level, or
// "level,target=level,...") and the colour style ("always", "never", else automatic).
void install_stderr(const std::string& filter, const std::string& style);

}  // namespace vtr::log
