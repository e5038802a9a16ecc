// The viewer-to-server half of RFB, followed just far enough to frame the
// viewer's messages, count them and write sampled diagnosis lines. The parser
// never changes the bytes; its callers forward them themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rfb_diag/rfb_diag.hpp"

namespace vtr::rfb_diag {

enum class ParserState { Version, SecurityType, AuthResponse, ClientInit, Messages, Ended };

// The parsing state of one viewer connection, used by one task only.
struct ClientParser {
    explicit ClientParser(std::string line_tag) : tag(std::move(line_tag)) {}

    ParserState state = ParserState::Version;
    // The incomplete fixed-size unit being gathered (at most 20 bytes): a
    // handshake step, a message header or one SetEncodings entry.
    std::vector<uint8_t> buffer;
    // "ws" or "tcp"; opens every line.
    std::string tag;
    // sent_pointer at the last PointerEvent line this parser wrote.
    uint64_t last_logged_pointer = 0;

    // The variable part of the message whose header has been read. Its
    // bytes are never kept: SetEncodings entries are decoded one by one,
    // everything else (cut text, fence data, screens) is only counted down,
    // so a message announcing gigabytes costs nothing but the count.
    struct Body {
        uint8_t type = 0;
        uint64_t length = 0;  // the whole message, type byte included
        uint64_t skip_left = 0;
        uint32_t encodings_left = 0;
        std::vector<int32_t> encodings;
    };
    std::optional<Body> body;
};

// Feeds the next bytes the viewer sent, in order, before they are forwarded.
void parse_client_messages(ClientParser& parser, RfbDiag& diag, std::span<const uint8_t> bytes);

}  // namespace vtr::rfb_diag
