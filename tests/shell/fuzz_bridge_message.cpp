// libFuzzer entry for the page's messages on the command bridge: the message
// itself, then its arguments as each shell call reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::shell;
    auto message = read_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) {
        (void)reply_error(message.error().message());
        return 0;
    }
    const std::string& args = message->args_json;
    if (auto options = read_file_dialog_args(args)) {
        for (const FileFilter& f : options->filters)
            for (const std::string& e : f.extensions) (void)case_insensitive_pattern(e);
    }
    (void)read_message_dialog_args(args);
    EventSubscriptions subscriptions;
    if (subscriptions.listen("main", args)) (void)subscriptions.unlisten("main", args);
    (void)reply_ok(args);
    return 0;
}
