/*
 * Reads text strictly: white space is trimmed by decoding one UTF-8 character at a time from
 * either end, numbers go digit by digit through one template for the three widths, and addresses
 * go to inet_pton. Only parse_host_address joins two of these, trimming before it parses. The
 * functions keep no state, and the trimmed result is a view into the caller's text.
 */
#include "tunnel/ip_text.hpp"

#include <arpa/inet.h>

#include <limits>
#include <string>

namespace vtr::tunnel {
namespace {

// The code point encoded by exactly the bytes text[pos, pos + len), or
// nothing when they are not one well-formed UTF-8 sequence.
std::optional<char32_t> decode_exact(std::string_view text, std::size_t pos, std::size_t len) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    unsigned char lead = byte(0);
    char32_t cp;
    char32_t min;
    if (len == 1) {
        if (lead >= 0x80) return std::nullopt;
        return lead;
    } else if (len == 2 && (lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        min = 0x80;
    } else if (len == 3 && (lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        min = 0x800;
    } else if (len == 4 && (lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Below `min` the sequence is overlong: C0 A0 decodes to 0x20 but needs only one byte, so it
    // is no space. Surrogates and values past 0x10FFFF are no characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

// Judges by the lead byte alone; 0 means a continuation byte or one that starts no sequence.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Length of the white-space character at the start of `text`, or 0.
std::size_t leading_ws_length(std::string_view text) {
    // front() needs a non-empty text, which the loop in trim_unicode_ws ensures.
    std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    if (len == 0 || len > text.size()) return 0;
    auto cp = decode_exact(text, 0, len);
    return cp && is_unicode_ws(*cp) ? len : 0;
}

// Length of the white-space character at the end of `text`, or 0.
std::size_t trailing_ws_length(std::string_view text) {
    // Three bytes are enough, as no white space lies above 0x3000. For a text ending in C2 A0, A0
    // alone does not decode, then both bytes give 0xA0 and the result is 2.
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        if (auto cp = decode_exact(text, text.size() - len, len)) {
            return is_unicode_ws(*cp) ? len : 0;
        }
    }
    return 0;
}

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
        // Tested before multiplying, so `value` cannot wrap. For 8 bits, after 25 a digit 5 passes
        // (250 / 10 = 25) and a 6 fails (249 / 10 = 24).
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return ErrorChain("number too large to fit in target type");
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

bool is_unicode_ws(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_ws(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = leading_ws_length(text);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t len = trailing_ws_length(text);
        if (len == 0) break;
        text.remove_suffix(len);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

Result<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
Result<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
Result<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

// glibc's inet_pton accepts exactly the strict forms above (it refuses leading
// zeros, zone indexes and brackets), unlike boost's make_address, which takes
// "%zone" suffixes. It reads up to a NUL, so a text holding one is refused here.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // inet_pton needs a terminating NUL, which a view does not promise.
    const std::string z(text);
    // A colon settles the family: IPv6 text has at least two, even with an IPv4 tail as in
    // ::ffff:1.2.3.4.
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

}  // namespace vtr::tunnel
