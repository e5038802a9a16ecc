#include "camera/auth.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Backslashes doubled, then double quotes escaped.
std::string quote_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // One pass over the input keeps the added backslashes from being escaped again: a"b
        // becomes a\"b.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Returns nothing for a challenge that cannot be answered, so that the caller can go on to another
// header. Missing realm or nonce parameters are not a reason to refuse; they stay empty strings.
std::optional<DigestChallenge> digest_candidate(std::string_view params) {
    auto p = read_auth_params(params);
    DigestChallenge d;
    // Without an algorithm parameter sha256 stays false, which means MD5. Any other name, such as
    // MD5-sess, rules the challenge out.
    if (auto a = p.find("algorithm"); a != p.end()) {
        auto alg = upper(a->second);
        if (alg == "SHA-256")
            d.sha256 = true;
        else if (alg != "MD5")
            return std::nullopt;
    }
    // The value is a comma-separated list: "auth-int, auth" is accepted for its second entry,
    // "auth-int" alone is refused. With no qop parameter at all, qop_auth stays false and the
    // response is later computed without nc and cnonce.
    if (auto q = p.find("qop"); q != p.end()) {
        std::string_view rest = q->second;
        for (;;) {
            auto comma = rest.find(',');
            if (text::trim_unicode_ws(rest.substr(0, comma)) == "auth") d.qop_auth = true;
            if (comma == rest.npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!d.qop_auth) return std::nullopt;
    }
    if (auto r = p.find("realm"); r != p.end()) d.realm = r->second;
    if (auto n = p.find("nonce"); n != p.end()) d.nonce = n->second;
    if (auto o = p.find("opaque"); o != p.end()) d.opaque = o->second;
    // These go back to the camera inside our own request head.
    if (!is_header_value(d.realm) || !is_header_value(d.nonce) || (d.opaque && !is_header_value(*d.opaque)))
        return std::nullopt;
    return d;
}

}  // namespace

std::map<std::string, std::string> read_auth_params(std::string_view s) {
    std::map<std::string, std::string> out;
    for (;;) {
        // White space and commas between parameters.
        for (;;) {
            std::string_view t = text::trim_unicode_ws(s);
            // Only the leading white space is dropped: the distance between the two data pointers
            // is its length. An all-blank rest is handled apart, so the result does not depend on
            // where an empty view points.
            std::size_t skipped = t.empty() ? s.size() : static_cast<std::size_t>(t.data() - s.data());
            s.remove_prefix(skipped);
            if (!s.empty() && s.front() == ',') {
                s.remove_prefix(1);
                continue;
            }
            break;
        }
        if (s.empty()) return out;
        auto eq = s.find('=');
        // Without an equals sign eq is npos, so the whole rest becomes the key and gets an empty
        // value.
        std::string key = text::ascii_lower(text::trim_unicode_ws(s.substr(0, eq)));
        if (key.empty()) return out;
        s = eq == s.npos ? std::string_view{} : s.substr(eq + 1);
        std::string value;
        if (!s.empty() && s.front() == '"') {
            std::size_t i = 1;
            for (; i < s.size(); ++i) {
                char c = s[i];
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. A lone backslash at the very end is dropped.
                if (c == '\\') {
                    if (i + 1 < s.size()) value += s[++i];
                    continue;
                }
                if (c == '"') break;
                value += c;
            }
            // If the closing quote is missing, the value runs to the end of the text and nothing
            // is left to parse.
            s = i < s.size() ? s.substr(i + 1) : std::string_view{};
            value = std::string(text::trim_unicode_ws(value));
        } else {
            auto comma = s.find(',');
            value = std::string(text::trim_unicode_ws(s.substr(0, comma)));
            s = comma == s.npos ? std::string_view{} : s.substr(comma + 1);
        }
        out[key] = std::move(value);
    }
}

std::optional<AuthChallenge> choose_challenge(const std::vector<Header>& headers) {
    std::optional<DigestChallenge> sha256, md5;
    bool basic = false;
    for (const auto& [name, value] : headers) {
        if (text::ascii_lower(name) != "www-authenticate") continue;
        std::string_view v = value;
        auto space = v.find(' ');
        std::string scheme = text::ascii_lower(v.substr(0, space));
        std::string_view params = space == v.npos ? std::string_view{} : v.substr(space + 1);
        if (scheme == "basic") {
            basic = true;
        } else if (scheme == "digest") {
            auto d = digest_candidate(params);
            if (!d) continue;
            // A reference, so the assignment fills sha256 or md5 itself, and only while that one
            // is still empty.
            auto& slot = d->sha256 ? sha256 : md5;
            if (!slot) slot = std::move(d);
        }
    }
    if (sha256) return AuthChallenge{*sha256};
    if (md5) return AuthChallenge{*md5};
    if (basic) return AuthChallenge{BasicChallenge{}};
    return std::nullopt;
}

std::string digest_hex(bool sha256, std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &len, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string authorization_value(const AuthChallenge& challenge, std::string_view user, std::string_view password,
                                std::string_view method, std::string_view target, std::uint32_t nc,
                                std::string_view cnonce) {
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        bool first = true;
        for (auto p : parts) {
            if (!first) out += ':';
            first = false;
            out += p;
        }
        return out;
    };
    if (std::holds_alternative<BasicChallenge>(challenge))
        return "Basic " + base64_encode(std::string(user) + ":" + std::string(password));
    const auto& d = std::get<DigestChallenge>(challenge);
    const bool s = d.sha256;
    std::string ha1 = digest_hex(s, join({user, d.realm, password}));
    std::string ha2 = digest_hex(s, join({method, target}));
    const std::string nc_text = fmt::format("{:08x}", nc);
    std::string response = d.qop_auth ? digest_hex(s, join({ha1, d.nonce, nc_text, cnonce, "auth", ha2}))
                                      : digest_hex(s, join({ha1, d.nonce, ha2}));
    std::string v = "Digest username=\"" + quote_escape(user) + "\", realm=\"" + quote_escape(d.realm) +
                    "\", nonce=\"" + quote_escape(d.nonce) + "\", uri=\"" + quote_escape(target) +
                    "\", algorithm=" + (s ? "SHA-256" : "MD5") + ", response=\"" + response + "\"";
    if (d.qop_auth) v += ", qop=auth, nc=" + std::string(nc_text) + ", cnonce=\"" + std::string(cnonce) + "\"";
    if (d.opaque) v += ", opaque=\"" + quote_escape(*d.opaque) + "\"";
    return v;
}

}  // namespace vtr::camera
