// A bidirectional byte stream to one device port in a plant: through the
// in-process tunnel, or a plain TCP connection when the system-wide VPN
// carries the plant. Releasing a link closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "error/os_error.hpp"

namespace vtr::link {

class DeviceLink {
public:
    virtual ~DeviceLink() = default;

    // Reads at least one byte into `buf`; 0 is the end of the stream. One
    // read and one write may be under way at the same time.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    // Writes all of `data`.
    virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
    // Ends the writing direction.
    virtual boost::asio::awaitable<void> shutdown_write() = 0;
};

// "1.2.3.4:5900" or "[fe80::1]:5900".
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& target) {
    return endpoint_text(target.address(), target.port());
}

using vtr::socket_error_text;

}  // namespace vtr::link
