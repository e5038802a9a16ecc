// libFuzzer entry for the cameras' authentication challenges: the input is
// WWW-Authenticate values, one a line; the chosen challenge is answered as
// the client would answer it.
//
// Checks beyond the sanitizers: the choice is the first Digest with SHA-256
// among the lines, else the first Digest with MD5, else Basic when a line
// offers it (each line on its own giving its own candidate); the answer is a
// clean header value that reads back, parameter by parameter, as the
// challenge it answers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "camera/auth.hpp"
#include "camera/http.hpp"

namespace {

using namespace vtr::camera;

[[noreturn]] void fault() { __builtin_trap(); }

constexpr std::string_view kUser = "admin";
constexpr std::string_view kTarget = "/cgi-bin/snap.cgi?a=\"b\"";

std::optional<AuthChallenge> expected_choice(const std::vector<Header>& headers) {
    std::optional<AuthChallenge> sha256, md5, basic;
    for (const Header& h : headers) {
        const auto own = choose_challenge({h});
        if (!own) continue;
        if (const auto* d = std::get_if<DigestChallenge>(&*own)) {
            auto& slot = d->sha256 ? sha256 : md5;
            if (!slot) slot = own;
        } else if (!basic) {
            basic = own;
        }
    }
    return sha256 ? sha256 : md5 ? md5 : basic;
}

void check_answer(const AuthChallenge& challenge, const std::string& value) {
    if (!is_header_value(value)) fault();
    const auto* d = std::get_if<DigestChallenge>(&challenge);
    if (!d) {
        if (!value.starts_with("Basic ")) fault();
        return;
    }
    if (!value.starts_with("Digest ")) fault();
    const auto p = read_auth_params(std::string_view(value).substr(7));
    auto is = [&](const char* key, std::string_view want) {
        auto it = p.find(key);
        return it != p.end() && it->second == want;
    };
    if (!is("username", kUser) || !is("realm", d->realm) || !is("nonce", d->nonce) || !is("uri", kTarget) ||
        !is("algorithm", d->sha256 ? "SHA-256" : "MD5"))
        fault();
    if (d->opaque ? !is("opaque", *d->opaque) : p.count("opaque") != 0) fault();
    if (d->qop_auth != (p.count("qop") != 0)) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    if (challenge != expected_choice(headers)) fault();
    if (!challenge) return 0;
    check_answer(*challenge, authorization_value(*challenge, kUser, "geheim", "GET", kTarget, 1, "0a4f113b"));
    return 0;
}
