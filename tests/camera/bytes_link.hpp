// Device links that hand out fixed bytes, then the end of the stream. For
// the fuzz targets of the parsers and of the camera's clients and servers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "link/device_link.hpp"

namespace vtr::testing {

class BytesLink : public link::DeviceLink {
public:
    // Without a seed each read takes as much as fits; with one, pieces of 1
    // to 1024 bytes that the seed chooses, as the network might cut them.
    explicit BytesLink(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> seed = std::nullopt)
        : rest_(bytes), seed_(seed) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min(rest_.size(), buf.size());
        if (seed_) {
            *seed_ = *seed_ * 1103515245u + 12345u;
            n = std::min(n, std::size_t(1 + (*seed_ >> 16) % 1024));
        }
        if (n > 0) std::memcpy(buf.data(), rest_.data(), n);
        rest_ = rest_.subspan(n);
        co_return n;
    }
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override { co_return success(); }
    boost::asio::awaitable<void> shutdown_write() override { co_return; }

private:
    std::span<const std::uint8_t> rest_;
    std::optional<std::uint32_t> seed_;
};

// One connection's answer, owned; what the program writes is kept, and
// `on_close` sees it when the link goes (to check the request).
class AnswerLink : public link::DeviceLink {
public:
    AnswerLink(std::string answer, std::function<void(const std::string& written)> on_close)
        : answer_(std::move(answer)), on_close_(std::move(on_close)) {}
    ~AnswerLink() override {
        if (on_close_) on_close_(written_);
    }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(answer_.size() - at_, buf.size());
        if (n > 0) std::memcpy(buf.data(), answer_.data() + at_, n);
        at_ += n;
        co_return n;
    }
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
        written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return success();
    }
    boost::asio::awaitable<void> shutdown_write() override { co_return; }

private:
    std::string answer_;
    std::size_t at_ = 0;
    std::string written_;
    std::function<void(const std::string&)> on_close_;
};

}  // namespace vtr::testing
