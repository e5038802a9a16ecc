#include "rfb_diag/client_parser.hpp"

#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vtr::rfb_diag {

namespace {

constexpr std::size_t kVersionLength = 12;
constexpr std::size_t kAuthResponseLength = 16;

uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// UTF-8 with U+FFFD in place of every maximal invalid subsequence.
std::string utf8_lossy(std::span<const uint8_t> in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        uint8_t c = in[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= in.size()) break;
            uint8_t b = in[j];
            if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
        }
        if (j - i == need + 1) {
            out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

// The length of the fixed part of a client message of `type`, type byte
// included; 0 for a type the parser does not know.
std::size_t header_length(uint8_t type) {
    switch (type) {
        case 0: return 20;    // SetPixelFormat
        case 2: return 4;     // SetEncodings, then 4 bytes per entry
        case 3: return 10;    // FramebufferUpdateRequest
        case 4: return 8;     // KeyEvent
        case 5: return 6;     // PointerEvent
        case 6: return 8;     // ClientCutText, then the text
        case 150: return 10;  // EnableContinuousUpdates
        case 248: return 9;   // ClientFence, then its data
        case 250: return 4;   // xvp
        case 251: return 8;   // SetDesktopSize, then 16 bytes per screen
        case 255: return 12;  // QEMU client message
        default: return 0;
    }
}

void write(ClientParser& p, RfbDiag& diag, const std::string& line) { diag_log(diag, "[" + p.tag + "] " + line); }

// The line of a message whose variable part has been read to its end.
void finish_message(ClientParser& p, RfbDiag& diag, uint8_t type, uint64_t length,
                    const std::vector<int32_t>& encodings) {
    if (type == 2) {
        write(p, diag, fmt::format("SetEncodings [{}]", fmt::join(encodings, ", ")));
    } else if (type == 6) {
        write(p, diag, fmt::format("ClientCutText ({} Byte)", length - 8));
    } else {
        write(p, diag, fmt::format("Nachricht Typ {} ({} Byte)", type, length));
    }
}

void start_body(ClientParser& p, RfbDiag& diag, uint8_t type, uint64_t header, uint64_t rest, uint32_t encodings = 0) {
    if (rest == 0) {
        finish_message(p, diag, type, header, {});
        return;
    }
    ClientParser::Body body;
    body.type = type;
    body.length = header + rest;
    if (type == 2) {
        body.encodings_left = encodings;
        body.encodings.reserve(std::min<uint32_t>(encodings, 64));
    } else {
        body.skip_left = rest;
    }
    p.body = std::move(body);
}

void act_on_message(ClientParser& p, RfbDiag& diag) {
    const auto& b = p.buffer;
    uint8_t type = b[0];
    switch (type) {
        case 0:
            write(p, diag,
                  fmt::format("SetPixelFormat bpp={} depth={} bigEndian={} trueColor={}", b[4], b[5], b[6], b[7]));
            break;
        case 2: {
            uint16_t n = be16(b, 2);
            start_body(p, diag, type, 4, uint64_t{n} * 4, n);
            break;
        }
        case 3: break;
        case 4: {
            uint64_t k = diag.sent_key.fetch_add(1) + 1;
            // The key code is never written.
            if (k <= 3 || k % 50 == 0) write(p, diag, fmt::format("KeyEvent #{} down={}", k, b[1]));
            break;
        }
        case 5: {
            uint64_t n = diag.sent_pointer.fetch_add(1) + 1;
            uint8_t mask = b[1];
            if (mask != 0 || n - p.last_logged_pointer > 24) {
                p.last_logged_pointer = n;
                write(p, diag,
                      fmt::format("PointerEvent #{} buttons={:#04b} x={} y={}", n, mask, be16(b, 2), be16(b, 4)));
            }
            break;
        }
        case 6: {
            // A negative length is the extended clipboard form; its magnitude
            // in unsigned arithmetic, so INT32_MIN stands for 2^31 bytes.
            uint32_t raw = be32(b, 4);
            uint32_t magnitude = (raw & 0x80000000u) ? 0u - raw : raw;
            start_body(p, diag, type, 8, magnitude);
            break;
        }
        case 248: start_body(p, diag, type, 9, b[8]); break;
        case 251: start_body(p, diag, type, 8, uint64_t{16} * b[6]); break;
        default:  // 150, 250, 255: fixed length
            finish_message(p, diag, type, header_length(type), {});
            break;
    }
}

void act_on_unit(ClientParser& p, RfbDiag& diag) {
    const auto& b = p.buffer;
    switch (p.state) {
        case ParserState::Version: {
            std::string text = utf8_lossy(b);
            write(p, diag, "Client-Version " + std::string(text::trim_unicode_ws(text)));
            // RFB 3.3 has no security-type choice: the response follows at once.
            bool v33 = std::memcmp(b.data(), "RFB 003.003", 11) == 0;
            p.state = v33 ? ParserState::AuthResponse : ParserState::SecurityType;
            break;
        }
        case ParserState::SecurityType:
            write(p, diag, fmt::format("Sicherheitsverfahren gewählt: {}", b[0]));
            p.state = b[0] == 2 ? ParserState::AuthResponse : ParserState::ClientInit;
            break;
        case ParserState::AuthResponse:
            // The response bytes are never written.
            write(p, diag, "Anmeldeantwort gesendet");
            p.state = ParserState::ClientInit;
            break;
        case ParserState::ClientInit:
            write(p, diag, fmt::format("ClientInit shared={}", b[0]));
            p.state = ParserState::Messages;
            break;
        case ParserState::Messages: act_on_message(p, diag); break;
        case ParserState::Ended: break;
    }
}

std::size_t unit_length(ParserState s) {
    switch (s) {
        case ParserState::Version: return kVersionLength;
        case ParserState::AuthResponse: return kAuthResponseLength;
        default: return 1;
    }
}

// Takes bytes of the current variable part and writes its line once it is complete.
void consume_body(ClientParser& p, RfbDiag& diag, std::span<const uint8_t>& bytes) {
    auto& body = *p.body;
    if (body.type == 2) {
        while (body.encodings_left > 0 && !bytes.empty()) {
            std::size_t take = std::min<std::size_t>(4 - p.buffer.size(), bytes.size());
            p.buffer.insert(p.buffer.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
            bytes = bytes.subspan(take);
            if (p.buffer.size() < 4) return;
            body.encodings.push_back(static_cast<int32_t>(be32(p.buffer, 0)));
            p.buffer.clear();
            --body.encodings_left;
        }
        if (body.encodings_left > 0) return;
    } else {
        uint64_t take = std::min<uint64_t>(body.skip_left, bytes.size());
        body.skip_left -= take;
        bytes = bytes.subspan(static_cast<std::size_t>(take));
        if (body.skip_left > 0) return;
    }
    ClientParser::Body done = std::move(body);
    p.body.reset();
    finish_message(p, diag, done.type, done.length, done.encodings);
}

}  // namespace

void parse_client_messages(ClientParser& p, RfbDiag& diag, std::span<const uint8_t> bytes) {
    diag.sent_bytes.fetch_add(bytes.size());
    while (p.state != ParserState::Ended) {
        if (p.body) {
            if (bytes.empty()) return;
            consume_body(p, diag, bytes);
            continue;
        }
        std::size_t need;
        if (p.state == ParserState::Messages) {
            if (p.buffer.empty()) {
                if (bytes.empty()) return;
                p.buffer.push_back(bytes[0]);
                bytes = bytes.subspan(1);
            }
            need = header_length(p.buffer[0]);
            if (need == 0) {
                write(p, diag, fmt::format("unbekannte Client-Nachricht Typ {} – Diagnose beendet", p.buffer[0]));
                p.buffer.clear();
                p.buffer.shrink_to_fit();
                p.state = ParserState::Ended;
                return;
            }
        } else {
            need = unit_length(p.state);
        }
        std::size_t take = std::min(need - p.buffer.size(), bytes.size());
        p.buffer.insert(p.buffer.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
        bytes = bytes.subspan(take);
        if (p.buffer.size() < need) return;
        act_on_unit(p, diag);
        p.buffer.clear();
    }
}

}  // namespace vtr::rfb_diag
