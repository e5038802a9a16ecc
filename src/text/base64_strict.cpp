// Written by hand: no library at hand reports these error texts and positions,
// and users see them after the key's own message. The order of the checks
// decides which error a text with several faults gets:
//  1. Length % 4 == 1 and the last byte is neither "=" nor a symbol: that byte.
//  2. Every group but the last (the last may carry padding): its first bad byte,
//     "=" included.
//  3. The last group, from its start: "=" at its first or second place is a bad
//     byte there; a symbol after "=" makes the first "=" the bad byte; a byte
//     outside the alphabet is bad where it stands.
//  4. Fewer than two symbols in the last group: the length up to the symbols.
//  5. Symbols and padding of the last group not four together: padding.
//  6. Set bits in the last symbol that no output byte takes: that symbol.
#include "text/base64_strict.hpp"

#include <array>
#include <string>

namespace vtr::text {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::uint8_t symbol_value(char c) { return kTable[static_cast<unsigned char>(c)]; }

ErrorChain invalid_symbol(std::size_t pos, char c) {
    return ErrorChain("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                      std::to_string(pos) + ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    if (rem == 1 && text.back() != '=' && symbol_value(text.back()) == kInvalid) {
        return invalid_symbol(n - 1, text.back());
    }
    const std::size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;

    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t v = symbol_value(text[i + j]);
            if (v == kInvalid) return invalid_symbol(i + j, text[i + j]);
            group = (group << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }

    std::array<std::uint8_t, 4> symbols{};
    std::size_t symbol_count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    char last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const char c = text[body + k];
        if (c == '=') {
            if (k < 2) return invalid_symbol(body + k, c);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(body + first_padding, '=');
        const std::uint8_t v = symbol_value(c);
        if (v == kInvalid) return invalid_symbol(body + k, c);
        last_symbol = c;
        symbols[symbol_count++] = v;
    }
    if (n > 0 && symbol_count < 2) {
        return ErrorChain("Invalid input length: " + std::to_string(body + symbol_count));
    }
    if ((padding + symbol_count) % 4 != 0) return ErrorChain("Invalid padding");

    const std::size_t tail_bytes = symbol_count * 6 / 8;
    std::uint32_t bits = (std::uint32_t{symbols[0]} << 26) | (std::uint32_t{symbols[1]} << 20) |
                         (std::uint32_t{symbols[2]} << 14) | (std::uint32_t{symbols[3]} << 8);
    const std::uint32_t unused = ~0u >> (tail_bytes * 8);
    if ((bits & unused) != 0) {
        return ErrorChain("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) +
                          ", offset " + std::to_string(body + symbol_count - 1) + ".");
    }
    for (std::size_t i = 0; i < tail_bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(bits >> 24));
        bits <<= 8;
    }
    return out;
}

}  // namespace vtr::text
