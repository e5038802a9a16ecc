// A device link that hands out fixed bytes, then the end of the stream; what
// is written to it goes nowhere. For the parsers' fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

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

}  // namespace vtr::testing
