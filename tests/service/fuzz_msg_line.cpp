// libFuzzer entry for the service's line protocol: any line is either refused
// with a message or gives a message that writes back to a line that reads as
// the same message; the debug text never carries a configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)vtr::service::is_stop_line(line);
    auto msg = vtr::service::parse_msg_line(line);
    if (!msg) return 0;
    auto written = vtr::service::write_msg(msg.value());
    auto again = vtr::service::parse_msg_line(written);
    if (!again || vtr::service::write_msg(again.value()) != written) __builtin_trap();
    if (auto* config = std::get_if<vtr::service::ConfigMsg>(&msg.value());
        config && config->wg_config.size() > 2 &&
        vtr::service::msg_debug(msg.value()).find(config->wg_config) != std::string::npos)
        __builtin_trap();
    return 0;
}
