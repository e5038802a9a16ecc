// How often a listener writes that it refused a connection: another user
// who opens connections as fast as the system lets him must not fill the
// log. One line per interval at most; that line carries the number of
// refusals since the previous one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace vtr::runtime {

inline constexpr std::chrono::seconds kRefusalLogInterval{5};

class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RefusalLog(
        std::chrono::steady_clock::duration interval = kRefusalLogInterval,
        Clock now = [] { return std::chrono::steady_clock::now(); })
        : interval_(interval), now_(std::move(now)) {}

    // Counts one refusal. Gives the number of refusals a line written now
    // reports (this one and those counted since the last line), or none
    // when the last line is more recent than the interval.
    std::optional<std::size_t> refused() {
        ++unreported_;
        const auto t = now_();
        if (last_line_ && t - *last_line_ < interval_) return std::nullopt;
        last_line_ = t;
        return std::exchange(unreported_, 0);
    }

    // The refusals no line has reported yet, now taken (for a last line when
    // the listener ends).
    std::size_t take_unreported() { return std::exchange(unreported_, 0); }

private:
    std::chrono::steady_clock::duration interval_;
    Clock now_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::size_t unreported_ = 0;
};

}  // namespace vtr::runtime
