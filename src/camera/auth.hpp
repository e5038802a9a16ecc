// HTTP authentication towards cameras: Basic, and Digest (RFC 7616) with
// MD5 or SHA-256 and the quality of protection "auth". Pure functions; the
// exchange that uses them is camera_request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "camera/http.hpp"

namespace vtr::camera {

struct BasicChallenge {
    bool operator==(const BasicChallenge&) const = default;
};

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    bool qop_auth = false;
    bool sha256 = false;

    bool operator==(const DigestChallenge&) const = default;
};

using AuthChallenge = std::variant<BasicChallenge, DigestChallenge>;

// The parameters of one challenge: keys lower-cased, quoted values
// unescaped, a later key replacing an earlier one.
std::map<std::string, std::string> read_auth_params(std::string_view text);

// The best usable challenge of an answer's WWW-Authenticate headers: Digest
// with SHA-256, then Digest with MD5, then Basic, the first of each kind.
// None when no header offers one.
std::optional<AuthChallenge> choose_challenge(const std::vector<Header>& headers);

// SHA-256 or MD5 of the bytes, as lower-case hex.
std::string digest_hex(bool sha256, std::string_view text);

// RFC 4648 Base64 with padding.
std::string base64_encode(std::string_view bytes);

// The Authorization value for one request. `nc` and `cnonce` are used only
// by a Digest challenge that offers "auth".
std::string authorization_value(const AuthChallenge& challenge, std::string_view user, std::string_view password,
                                std::string_view method, std::string_view target, std::uint32_t nc,
                                std::string_view cnonce);

}  // namespace vtr::camera
