#include "tunnel/wg_config.hpp"

#include <algorithm>
#include <cstring>

#include "text/ascii.hpp"
#include "text/base64_strict.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"

namespace vtr::tunnel {
namespace {

// Calls `piece` with every trimmed, non-empty piece of `value` between commas;
// stops at the first error.
template <typename F>
Result<void> for_each_piece(std::string_view value, F&& piece) {
    while (true) {
        std::size_t comma = value.find(',');
        std::string_view part = text::trim_unicode_ws(value.substr(0, comma));
        if (!part.empty()) {
            if (auto r = piece(part); !r) return std::move(r).error();
        }
        if (comma == std::string_view::npos) return success();
        value.remove_prefix(comma + 1);
    }
}

Result<void> append_networks(std::string_view value, std::vector<IpNetwork>& list) {
    return for_each_piece(value, [&](std::string_view part) -> Result<void> {
        auto network = parse_ip_prefix(part);
        if (!network) return std::move(network).error();
        list.push_back(*network);
        return success();
    });
}

enum class Section { None, Interface, Peer, Unknown };

}  // namespace

Result<WgKey> parse_key(std::string_view value, std::string_view key_name) {
    auto bytes = text::decode_base64_strict(value);
    if (!bytes) {
        return std::move(bytes).error().context(std::string(key_name) + " ist kein gültiger Base64-Schlüssel");
    }
    if (bytes->size() != WgKey{}.size()) {
        return ErrorChain(std::string(key_name) + " muss genau 32 Byte lang sein");
    }
    WgKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Result<IpNetwork> parse_ip_prefix(std::string_view piece) {
    const std::size_t slash = piece.find('/');
    auto addr = text::parse_ip_address(text::trim_unicode_ws(piece.substr(0, slash)));
    if (!addr) {
        return ErrorChain("invalid IP address syntax").context("Ungültige IP-Adresse: " + std::string(piece));
    }
    const std::uint8_t max_len = addr->is_v4() ? 32 : 128;
    if (slash == std::string_view::npos) return IpNetwork{*addr, max_len};

    auto len = text::parse_u8(text::trim_unicode_ws(piece.substr(slash + 1)));
    if (!len) return std::move(len).error().context("Ungültiges Präfix: " + std::string(piece));
    if (*len > max_len) return ErrorChain("Ungültiges Präfix: " + std::string(piece));
    return IpNetwork{*addr, *len};
}

void parse_ip_list(std::string_view value, std::vector<boost::asio::ip::address>& list) {
    (void)for_each_piece(value, [&](std::string_view part) -> Result<void> {
        if (auto addr = text::parse_ip_address(part)) list.push_back(*addr);
        return success();
    });
}

Result<WgConfig> parse_wg_config(std::string_view text) {
    WgConfig config;
    bool have_private_key = false;
    bool have_public_key = false;
    bool have_endpoint = false;
    Section section = Section::None;
    int peer_count = 0;

    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++line_number;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        // A "\r" before the "\n" is white space and goes with the trimming.
        line = text::trim_unicode_ws(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        if (line.front() == '[') {
            const std::string header = text::ascii_lower(line);
            if (header == "[interface]") {
                section = Section::Interface;
            } else if (header == "[peer]") {
                section = Section::Peer;
                ++peer_count;
            } else {
                section = Section::Unknown;
            }
            continue;
        }

        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return ErrorChain("Zeile " + std::to_string(line_number) + ": Erwartet 'Schlüssel = Wert'");
        }
        const std::string key = text::ascii_lower(text::trim_unicode_ws(line.substr(0, eq)));
        const std::string_view value = text::trim_unicode_ws(line.substr(eq + 1));

        if (section == Section::Interface) {
            if (key == "address") {
                if (auto r = append_networks(value, config.addresses); !r) return std::move(r).error();
            } else if (key == "dns") {
                parse_ip_list(value, config.dns);
            } else if (key == "mtu") {
                auto mtu = text::parse_u64(value);
                if (!mtu) return std::move(mtu).error().context("MTU ist keine Zahl");
                config.mtu = *mtu;
            } else if (key == "privatekey") {
                auto k = parse_key(value, "PrivateKey");
                if (!k) return std::move(k).error();
                config.private_key = *k;
                have_private_key = true;
            }
        } else if (section == Section::Peer && peer_count == 1) {
            if (key == "endpoint") {
                config.endpoint = std::string(value);
                have_endpoint = true;
            } else if (key == "publickey") {
                auto k = parse_key(value, "PublicKey");
                if (!k) return std::move(k).error();
                config.public_key = *k;
                have_public_key = true;
            } else if (key == "presharedkey") {
                auto k = parse_key(value, "PresharedKey");
                if (!k) return std::move(k).error();
                config.preshared_key = *k;
            } else if (key == "allowedips") {
                if (auto r = append_networks(value, config.allowed_ips); !r) return std::move(r).error();
            } else if (key == "persistentkeepalive") {
                auto secs = text::parse_u16(value);
                if (!secs) return std::move(secs).error().context("PersistentKeepalive ist keine Zahl");
                config.persistent_keepalive = *secs == 0 ? std::nullopt : std::optional<std::uint16_t>(*secs);
            }
        }
    }

    if (config.addresses.empty()) {
        return ErrorChain("[Interface] Address fehlt in der WireGuard-Konfiguration");
    }
    if (!have_private_key) {
        return ErrorChain("[Interface] PrivateKey fehlt in der WireGuard-Konfiguration");
    }
    if (!have_public_key) return ErrorChain("[Peer] PublicKey fehlt in der WireGuard-Konfiguration");
    if (!have_endpoint) return ErrorChain("[Peer] Endpoint fehlt in der WireGuard-Konfiguration");
    return config;
}

bool allowed_ips_contain(std::span<const IpNetwork> networks, const boost::asio::ip::address& address) {
    auto prefix_equal = [](const auto& a, const auto& b, unsigned bits) {
        const unsigned whole = std::min<unsigned>(bits, a.size() * 8);
        const unsigned full_bytes = whole / 8;
        if (std::memcmp(a.data(), b.data(), full_bytes) != 0) return false;
        const unsigned rest = whole % 8;
        if (rest == 0) return true;
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
        return (a[full_bytes] & mask) == (b[full_bytes] & mask);
    };
    return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& net) {
        if (net.addr.is_v4() != address.is_v4()) return false;
        if (net.prefix_len == 0) return true;
        if (address.is_v4()) {
            return prefix_equal(net.addr.to_v4().to_bytes(), address.to_v4().to_bytes(), net.prefix_len);
        }
        return prefix_equal(net.addr.to_v6().to_bytes(), address.to_v6().to_bytes(), net.prefix_len);
    });
}

}  // namespace vtr::tunnel
