// What the picture server reads from outside: the request line of a picture
// (or of a picture's end), and how far a camera's relayed chunked body has
// come, so that the proxy can end it at a chunk border.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "camera/http.hpp"
#include "text/ascii.hpp"

namespace vtr::camera {

struct PictureRequest {
    std::string mode;
    // The id's segment as sent, and the id it names: the segment
    // percent-decoded once, none when an escape in it is malformed.
    std::string segment;
    std::optional<std::string> camera_id;
    // "?" and what follows, or "".
    std::string query;
    // GET /{token}/end/{mode}/{camera id}{query}: the page has dropped that picture.
    bool end = false;

    std::string picture() const { return mode + "/" + camera_id.value_or(segment) + query; }
};

// The picture request (or picture end) of a head, none when it is refused.
std::optional<PictureRequest> picture_request(const HttpHead& head, const std::string& token);

// A relayed chunk is padded to its end before the closing boundary only up to this size.
inline constexpr std::uint64_t kLongestPadding = 1048576;

// Where a relayed chunked body stands, so that the proxy can end it with a
// closing boundary at a chunk border.
class ChunkTracker {
public:
    void feed(std::span<const std::uint8_t> data) {
        for (std::uint8_t b : data) {
            if (state_ == State::Broken || state_ == State::Done) return;
            step(static_cast<char>(b));
        }
    }

    // The bytes that end the body after the chunk now in progress with a
    // last chunk holding `closing`; none when that cannot be done.
    std::optional<std::string> ending(std::string_view closing) const {
        std::string out;
        switch (state_) {
            case State::LineStart: break;
            case State::Size:
            case State::Extension:
                // A size of 0 is the camera's own last chunk under way.
                if (size_ == 0 || size_ > kLongestPadding) return std::nullopt;
                out += "\r\n" + std::string(size_, '\n') + "\r\n";
                break;
            case State::SizeLf:
                if (size_ > kLongestPadding || size_ == 0) return std::nullopt;
                out += "\n" + std::string(size_, '\n') + "\r\n";
                break;
            case State::Data:
                if (remaining_ > kLongestPadding) return std::nullopt;
                out += std::string(remaining_, '\n') + "\r\n";
                break;
            case State::DataCr: out += "\r\n"; break;
            case State::DataLf: out += "\n"; break;
            default: return std::nullopt;
        }
        out += fmt::format("{:x}\r\n", closing.size());
        out += closing;
        out += "\r\n0\r\n\r\n";
        return out;
    }

private:
    enum class State { LineStart, Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, Done, Broken };

    void step(char c) {
        switch (state_) {
            case State::LineStart:
            case State::Size:
                if (int h = text::hex_digit(c); h >= 0) {
                    if (size_ > (std::uint64_t{1} << 56)) {
                        state_ = State::Broken;
                        return;
                    }
                    size_ = size_ * 16 + static_cast<std::uint64_t>(h);
                    state_ = State::Size;
                } else if (state_ == State::Size && (c == ';' || c == ' ' || c == '\t')) {
                    state_ = State::Extension;
                } else if (state_ == State::Size && c == '\r') {
                    state_ = State::SizeLf;
                } else if (state_ == State::Size && c == '\n') {
                    start_data();
                } else {
                    state_ = State::Broken;
                }
                return;
            case State::Extension:
                if (c == '\r')
                    state_ = State::SizeLf;
                else if (c == '\n')
                    start_data();
                return;
            case State::SizeLf:
                if (c == '\n')
                    start_data();
                else
                    state_ = State::Broken;
                return;
            case State::Data:
                if (--remaining_ == 0) state_ = State::DataCr;
                return;
            case State::DataCr:
                if (c == '\r')
                    state_ = State::DataLf;
                else if (c == '\n')
                    state_ = State::LineStart;
                else
                    state_ = State::Broken;
                return;
            case State::DataLf: state_ = c == '\n' ? State::LineStart : State::Broken; return;
            case State::Trailer:
                // Lines up to an empty one end the body.
                if (c == '\n') {
                    if (trailer_line_ == 0) state_ = State::Done;
                    trailer_line_ = 0;
                } else if (c != '\r') {
                    ++trailer_line_;
                }
                return;
            default: return;
        }
    }

    void start_data() {
        if (size_ == 0) {
            state_ = State::Trailer;
            trailer_line_ = 0;
            return;
        }
        remaining_ = size_;
        size_ = 0;
        state_ = State::Data;
    }

    State state_ = State::LineStart;
    std::uint64_t size_ = 0;
    std::uint64_t remaining_ = 0;
    std::size_t trailer_line_ = 0;
};

}  // namespace vtr::camera
