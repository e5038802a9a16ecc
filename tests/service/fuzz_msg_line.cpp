// libFuzzer entry for the service's line protocol: any line is either refused
// with a message or gives a message that writes back to a line that reads as
// the same message; the debug text of a configuration is its fixed redacted
// form, whatever the configuration holds (a search for the secret in it would
// trap on every configuration that happens to be a piece of that form).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "service/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)vtr::service::is_stop_line(line);
    auto msg = vtr::service::parse_msg_line(line);
    if (!msg) return 0;
    auto written = vtr::service::write_msg(msg.value());
    auto again = vtr::service::parse_msg_line(written);
    if (!again || vtr::service::write_msg(again.value()) != written) __builtin_trap();
    if (std::holds_alternative<vtr::service::ConfigMsg>(msg.value()) &&
        vtr::service::msg_debug(msg.value()) != "Config { wg_config: .. }")
        __builtin_trap();
    return 0;
}
