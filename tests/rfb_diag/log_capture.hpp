// Collects the lines that the program log receives while it lives.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace vtr::testing {

// Keeps "target|level|message" of every record; formats by itself, since a
// logger created later sets its formatter on every sink of the distributor.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        records_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                           std::string(level.data(), level.size()) + "|" +
                           std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> records_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<RecordingSink>()) { log::sinks()->add_sink(sink_); }
    ~LogCapture() { log::sinks()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged under `target` at `level` ("info", "warning"), in order.
    std::vector<std::string> lines(std::string_view target, std::string_view level = "info") const {
        std::vector<std::string> out;
        std::string prefix = std::string(target) + "|" + std::string(level) + "|";
        for (auto& l : sink_->records())
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    // Every record as "target|level|message", in order.
    std::vector<std::string> records() const { return sink_->records(); }
    bool contains(std::string_view target, std::string_view level, std::string_view part) const {
        auto all = lines(target, level);
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    }

private:
    std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vtr::testing
