#include "log/log.hpp"

#include <mutex>
#include <unordered_map>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "log/escaped.hpp"

namespace vtr::log {

namespace {

// Writes each message escaped into the sinks it holds. Each of those keeps
// the formatter it was added with: spdlog hands every new logger's default
// pattern to the logger's sinks, which here would replace the pattern of
// standard error whenever a target is first used.
class EscapingDistSink : public spdlog::sinks::dist_sink_mt {
protected:
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string safe = escaped(payload);
        // Every escape is longer than what it stands for.
        if (safe.size() == payload.size()) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(safe.data(), safe.size());
        spdlog::sinks::dist_sink_mt::sink_it_(copy);
    }
};

}  // namespace

// The sink and the loggers are never destroyed: network threads may still
// log while the process exits, after static destructors have run.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() {
    static auto* dist = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(std::make_shared<EscapingDistSink>());
    return *dist;
}

namespace {

using LoggerMap = std::unordered_map<std::string, std::shared_ptr<spdlog::logger>>;

std::shared_ptr<spdlog::logger> make_logger(LoggerMap& loggers, const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, sinks());
    // Registration applies the levels that the filter names for this target.
    spdlog::initialize_logger(logger);
    loggers.emplace(name, logger);
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    static auto* m = new std::mutex;
    // The program's own targets are made at once, so that no later call
    // needs spdlog's registry, which is gone once the process exits.
    static auto* loggers = [] {
        auto* map = new LoggerMap;
        for (auto t : {kApp, kPlants, kTunnel, kWsProxy, kRfbDiag, kCamera, kTransfer})
            make_logger(*map, std::string(t));
        return map;
    }();
    std::lock_guard lock(*m);
    std::string name(target);
    if (auto it = loggers->find(name); it != loggers->end()) return it->second;
    return make_logger(*loggers, name);
}

void install_stderr(const std::string& filter, const std::string& style) {
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style == "always") mode = spdlog::color_mode::always;
    if (style == "never") mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v",
                                                                    spdlog::pattern_time_type::utc));
    sinks()->add_sink(sink);
    // Lines through spdlog's own default logger (the shell's) take the same
    // way, escaped, instead of its unescaped sink on standard output.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sinks()));
    spdlog::cfg::helpers::load_levels(filter.empty() ? std::string("info") : filter);
}

}  // namespace vtr::log
