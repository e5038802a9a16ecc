// libFuzzer entry for the cameras' authentication challenges: the input is
// WWW-Authenticate values, one a line; the chosen challenge is answered as
// the client would answer it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "camera/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::camera;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<Header> headers;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        (void)read_auth_params(line);
        headers.emplace_back("WWW-Authenticate", std::string(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    auto challenge = choose_challenge(headers);
    if (!challenge) return 0;
    const std::string value =
        authorization_value(*challenge, "admin", "geheim", "GET", "/cgi-bin/snap.cgi", 1, "0a4f113b");
    // A challenge with a NUL in it gives a value the client refuses to
    // send (is_header_value); that check is the client's, not this one's.
    if (std::holds_alternative<DigestChallenge>(*challenge) && value.rfind("Digest ", 0) != 0) __builtin_trap();
    return 0;
}
