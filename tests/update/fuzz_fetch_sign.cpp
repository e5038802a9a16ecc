// libFuzzer entry for the updater's texts from outside: update URLs, redirect
// targets resolved against the URL they came from, and minisign public keys
// and signatures.
//
// The first byte picks the part (low three bits); the rest is its input.
//   0: a URL                      1: a Location against an update URL
//   2: a base URL, LF, a reference
//   3: a public-key file          4: a signature file for a fixed file
//
// Checks beyond the sanitizers: an accepted URL is https with a host and a
// target that cannot end a request line; a reference without a scheme stays
// on https; a resolved URL resolves to itself; an http Location is refused; a
// key read writes back to a file that reads the same; only the real
// signatures verify, and both ways of verifying agree.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "update/https_fetch.hpp"
#include "update/minisign.hpp"

namespace {

using namespace vtr;

[[noreturn]] void fault() { __builtin_trap(); }

constexpr std::string_view kUpdateUrl = "https://updates.example.org/vantiro/stable/manifest.json?arch=x86_64";

// tests/update/keys/test.pub, and two real signatures of kData by its key.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 655C87505D709582\n"
    "RWSClXBdUIdcZX7ko2Jn1Xs8nIKpUzAO9K8kky+lTac4cvGaTmo/Lw4D\n";
constexpr std::string_view kData = "vantiro 1.3.5 linux-x86_64\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUSClXBdUIdcZcmolDShd85zAbWcI0POM9k9mS9GEb0pElDGRiTmDVKqXrBcxDuGIcPbyAw0b04woZGAejwyjeaNhVSxyMy5bAo=\n"
    "trusted comment: timestamp:1767225600 file:vantiro-1.3.5.tar.zst\n"
    "LswegncD6Aw9R7pxonyEjjIDYQkQKOoBPOR4nP2x4S3nKJa6w5Zh52OLncRweUYlOW9V20nyw0gtxuwHs9sYCQ==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWSClXBdUIdcZTqYfkFg2PiQAfZR1A5GWeh+6pVQVhBGytW3M56jLmr7vdoeR8lbZ2Zy3t7GHPAp6fwkgF5NV7uyNnK4j6HxtQ8=\n"
    "trusted comment: timestamp:1767225600 file:vantiro-1.3.5.tar.zst legacy\n"
    "fHPDG7dtOp8/icbQytn2SdkFgth+d5wM+qmh3VsPbNfAKSNd3qLxx5gLxh//DyRvsNnjRQxayBeyQ0go+wcKBw==\n";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same(const update::Signature& a, const update::Signature& b) {
    return a.prehashed == b.prehashed && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
           a.global_signature == b.global_signature;
}

std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::uint32_t n = std::uint32_t(in[i]) << 16 | (i + 1 < in.size() ? std::uint32_t(in[i + 1]) << 8 : 0) |
                                (i + 2 < in.size() ? in[i + 2] : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// A scheme as RFC 3986's own splitting (its appendix B) reads one: text
// before the first ":" that comes before any "/", "?" or "#". A scheme of
// other characters than RFC 3986 allows is refused later as no https.
bool has_scheme(std::string_view ref) {
    const std::size_t colon = ref.find(':');
    return colon != 0 && colon != std::string_view::npos && ref.substr(0, colon).find_first_of("/?#") == ref.npos;
}

void url(std::string_view u) {
    auto parsed = update::parse_https_url(u);
    if (!parsed) return;
    if (text::ascii_lower(u.substr(0, 8)) != "https://") fault();
    if (parsed->host.empty() || parsed->target.empty() || parsed->target.front() != '/') fault();
    // Nothing that could end the request line or a header line, or split either.
    for (std::string_view part : {std::string_view(parsed->host), std::string_view(parsed->target)})
        for (char c : part)
            if (static_cast<unsigned char>(c) <= 0x20) fault();
}

void location(std::string_view base, std::string_view ref) {
    const std::string resolved = update::resolve_reference(base, ref);
    url(resolved);
    if (update::parse_https_url(base)) {
        // RFC 3986 keeps the base's path as it is for an empty reference, so
        // only a base without dot segments gives a result without them.
        const bool normal = update::resolve_reference(base, base) == base;
        if (normal && update::resolve_reference(base, resolved) != resolved) fault();
        if (!has_scheme(ref) && !text::ascii_lower(resolved).starts_with("https:")) fault();
    }
    if (text::ascii_lower(ref).starts_with("http:") && update::parse_https_url(resolved)) fault();
}

void public_key(std::string_view file) {
    auto key = update::read_public_key_file(file);
    const std::string setting = base64(bytes(file));
    auto from_setting = update::read_public_key_setting(setting);
    if (key.ok() != from_setting.ok()) fault();
    if (!key) return;
    if (key->key_id != from_setting->key_id || key->key != from_setting->key) fault();
    std::array<std::uint8_t, 42> raw{'E', 'd'};
    std::copy(key->key_id.begin(), key->key_id.end(), raw.begin() + 2);
    std::copy(key->key.begin(), key->key.end(), raw.begin() + 10);
    auto again = update::read_public_key_file("untrusted comment: minisign public key\n" + base64(raw) + "\n");
    if (!again || again->key_id != key->key_id || again->key != key->key) fault();
}

void signature(std::string_view file) {
    static const update::PublicKey key = update::read_public_key_file(kPublicKey).value();
    static const update::Signature prehashed = update::read_signature(key, kPrehashed).value();
    static const update::Signature legacy = update::read_signature(key, kLegacy).value();
    const bool verified = update::verify(key, bytes(kData), file).ok();
    auto read = update::read_signature(key, file);
    if (verified && !read) fault();
    if (!read) return;
    if (update::verify(key, bytes(kData), *read).ok() != verified) fault();
    if (verified && !same(*read, prehashed) && !same(*read, legacy)) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 7) {
        case 0: url(in); break;
        case 1: location(kUpdateUrl, in); break;
        case 2: {
            const std::size_t lf = in.find('\n');
            if (lf != std::string_view::npos) location(in.substr(0, lf), in.substr(lf + 1));
            break;
        }
        case 3: public_key(in); break;
        case 4: signature(in); break;
        default: break;
    }
    return 0;
}
