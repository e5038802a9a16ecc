#include "text/ip_text.hpp"

#include <arpa/inet.h>

#include <limits>
#include <string>

#include "text/white_space.hpp"

namespace vtr::text {
namespace {

template <typename T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return ErrorChain("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return ErrorChain("invalid digit found in string");
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return ErrorChain("invalid digit found in string");
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return ErrorChain("number too large to fit in target type");
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

Result<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
Result<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
Result<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

// glibc's inet_pton accepts exactly the strict forms above (it refuses leading
// zeros, zone indexes and brackets), unlike boost's make_address, which takes
// "%zone" suffixes. It reads up to a NUL, so a text holding one is refused here.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string z(text);
    if (z.find(':') == std::string::npos) {
        boost::asio::ip::address_v4::bytes_type v4;
        if (::inet_pton(AF_INET, z.c_str(), v4.data()) != 1) return std::nullopt;
        return boost::asio::ip::address(boost::asio::ip::address_v4(v4));
    }
    boost::asio::ip::address_v6::bytes_type v6;
    if (::inet_pton(AF_INET6, z.c_str(), v6.data()) != 1) return std::nullopt;
    return boost::asio::ip::address(boost::asio::ip::address_v6(v6));
}

std::optional<boost::asio::ip::address> parse_host_address(std::string_view text) {
    return parse_ip_address(trim_unicode_ws(text));
}

Result<HostPort> split_host_port(std::string_view text) {
    std::string_view host, port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return ErrorChain("invalid socket address");
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return ErrorChain("invalid socket address");
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    auto port = parse_u16(port_text);
    if (!port) return ErrorChain("invalid port value");
    return HostPort{std::string(host), port.value()};
}

}  // namespace vtr::text
