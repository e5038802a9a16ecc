// Where the body of a camera's answer ends, followed byte by byte as the web
// proxy relays it, without decoding anything. It tells a whole body from one
// that the camera cut short, which the browser must learn of: a download
// whose end looks clean is kept as complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "camera/http.hpp"

namespace vtr::camera {

class BodyFraming {
public:
    enum class Kind {
        None,         // an answer to HEAD, or 1xx, 204, 304: no body, whatever the head says
        Chunked,      // the last transfer coding is chunked: up to the last chunk and its trailer
        Length,       // Content-Length bytes
        UntilTheEnd,  // up to the end of the connection
    };

    // The framing of `answer` to a request of `method`, by the rules of HTTP/1.1:
    // a Transfer-Encoding wins over a Content-Length.
    BodyFraming(std::string_view method, const HttpHead& answer);

    Kind kind() const { return kind_; }
    // How many of `bytes`, which follow those already seen, belong to the
    // body; what lies beyond its end is not the body's.
    std::size_t take(std::span<const std::uint8_t> bytes);
    // The whole body has been seen. A body up to the end of the connection
    // never is: its end is the camera's end.
    bool complete() const { return state_ == State::Done; }
    // Chunked framing that cannot be followed (no size, a size beyond 2^60).
    bool broken() const { return state_ == State::Broken; }
    // Body bytes seen so far, framing included.
    std::uint64_t seen() const { return seen_; }
    // The announced length (Content-Length), 0 for the other kinds.
    std::uint64_t announced() const { return announced_; }

private:
    enum class State {
        Body,          // Length and UntilTheEnd: inside the body
        Size,          // chunked: the hex digits of a chunk size
        SizeRest,      // the rest of the size line (extensions, CR)
        Data,          // the data of a chunk
        DataEnd,       // the line end after the data
        TrailerStart,  // a trailer line, or the empty line that ends the body
        Trailer,       // inside a trailer line
        LastLineEnd,   // the LF of the last, empty line
        Done,
        Broken,
    };

    Kind kind_;
    State state_;
    std::uint64_t announced_ = 0;
    std::uint64_t remaining_ = 0;  // of the body (Length) or of the chunk (Data)
    std::uint64_t seen_ = 0;
    bool size_has_digit_ = false;
    bool data_end_cr_ = false;
};

}  // namespace vtr::camera
