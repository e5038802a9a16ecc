// The updater's built-in settings. Every executable compiles this file with
// its own VTR_UPDATE_ENDPOINTS (space-separated URLs) and VTR_UPDATE_PUBKEY
// (see vtr_update_settings in module.cmake), so the program's endpoints and
// key are fixed when it is built and a test build can carry its own.
#include "shell/config.hpp"

namespace vtr::shell {

const std::vector<std::string>& update_endpoints() {
    static const std::vector<std::string> endpoints = [] {
        std::vector<std::string> out;
        std::string_view words = VTR_UPDATE_ENDPOINTS;
        while (!words.empty()) {
            std::size_t end = words.find(' ');
            if (end != 0) out.emplace_back(words.substr(0, end));
            if (end == std::string_view::npos) break;
            words.remove_prefix(end + 1);
        }
        return out;
    }();
    return endpoints;
}

// A minisign public key file (comment line, key line) in Base64; the private
// half signs the release packages and is kept off this tree.
std::string_view update_pubkey() { return VTR_UPDATE_PUBKEY; }

}  // namespace vtr::shell
