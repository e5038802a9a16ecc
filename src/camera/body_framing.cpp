#include "camera/body_framing.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace {

constexpr std::uint64_t kLargestChunk = std::uint64_t{1} << 60;

bool last_coding_is_chunked(std::string_view codings) {
    const std::size_t comma = codings.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
    return text::ascii_iequal(text::trim_unicode_ws(last), "chunked");
}

BodyFraming::Kind kind_of(std::string_view method, const HttpHead& answer) {
    const std::uint16_t code = parse_u16(answer.start_line);
    if (text::ascii_iequal(method, "HEAD") || (code >= 100 && code < 200) || code == 204 || code == 304)
        return BodyFraming::Kind::None;
    if (auto codings = find_header(answer.headers, "Transfer-Encoding"))
        return last_coding_is_chunked(*codings) ? BodyFraming::Kind::Chunked : BodyFraming::Kind::UntilTheEnd;
    if (content_length(answer.headers)) return BodyFraming::Kind::Length;
    return BodyFraming::Kind::UntilTheEnd;
}

}  // namespace

BodyFraming::BodyFraming(std::string_view method, const HttpHead& answer) : kind_(kind_of(method, answer)) {
    switch (kind_) {
        case Kind::None: state_ = State::Done; break;
        case Kind::Chunked: state_ = State::Size; break;
        case Kind::Length:
            announced_ = remaining_ = *content_length(answer.headers);
            state_ = announced_ == 0 ? State::Done : State::Body;
            break;
        case Kind::UntilTheEnd: state_ = State::Body; break;
    }
}

std::size_t BodyFraming::take(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && state_ != State::Done && state_ != State::Broken) {
        const char c = static_cast<char>(bytes[i]);
        switch (state_) {
            case State::Body:
                if (kind_ == Kind::UntilTheEnd) {
                    i = bytes.size();
                } else {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
                    i += n;
                    remaining_ -= n;
                    if (remaining_ == 0) state_ = State::Done;
                }
                continue;
            case State::Data: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
                i += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = State::DataEnd;
                    data_end_cr_ = false;
                }
                continue;
            }
            case State::Size:
                if (const int d = text::hex_digit(c); d >= 0) {
                    if (remaining_ >= kLargestChunk / 16) {
                        state_ = State::Broken;
                        continue;
                    }
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(d);
                    size_has_digit_ = true;
                    break;
                }
                if (!size_has_digit_) {
                    state_ = State::Broken;
                    continue;
                }
                state_ = State::SizeRest;
                continue;  // the same byte again, as the rest of the line
            case State::SizeRest:
                if (c == '\n') {
                    size_has_digit_ = false;
                    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
                }
                break;
            case State::DataEnd:
                // CR LF, or a bare LF; anything else is no chunk framing.
                if (c == '\n') {
                    state_ = State::Size;
                } else if (c == '\r' && !data_end_cr_) {
                    data_end_cr_ = true;
                } else {
                    state_ = State::Broken;
                    continue;
                }
                break;
            case State::TrailerStart:
                if (c == '\n') {
                    state_ = State::Done;
                } else if (c == '\r') {
                    state_ = State::LastLineEnd;
                } else {
                    state_ = State::Trailer;
                }
                break;
            case State::Trailer:
                if (c == '\n') state_ = State::TrailerStart;
                break;
            case State::LastLineEnd: state_ = c == '\n' ? State::Done : State::Trailer; break;
            case State::Done:
            case State::Broken: break;
        }
        ++i;
    }
    seen_ += i;
    return i;
}

}  // namespace vtr::camera
