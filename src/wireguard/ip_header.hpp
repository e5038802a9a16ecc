// The IP header fields the engine reads from a decrypted packet: its version, its length
// and its source address (for the driver's allowed-networks check).
//
// Multi-byte integers are big-endian. Offsets are byte offsets from the start of the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vtr::wireguard {

inline constexpr unsigned IP_VERSION_4 = 4;
inline constexpr unsigned IP_VERSION_6 = 6;

// The version is the high nibble of the first byte, in both families.
inline unsigned ip_version(const std::uint8_t* packet) { return packet[0] >> 4; }

namespace ipv4 {
inline constexpr std::size_t TOTAL_LENGTH = 2;  // header and payload
inline constexpr std::size_t SOURCE = 12;
inline constexpr std::size_t ADDRESS_LEN = 4;
inline constexpr std::size_t HEADER_SIZE = 20;  // without options
}  // namespace ipv4

namespace ipv6 {
inline constexpr std::size_t PAYLOAD_LENGTH = 4;  // what follows the fixed header
inline constexpr std::size_t SOURCE = 8;
inline constexpr std::size_t ADDRESS_LEN = 16;
inline constexpr std::size_t HEADER_SIZE = 40;
}  // namespace ipv6

// The largest IP packet: an IPv6 header and the largest payload its length field can give.
// An IPv4 packet's total length field caps it below that.
inline constexpr std::size_t MAX_IP_PACKET = ipv6::HEADER_SIZE + std::numeric_limits<std::uint16_t>::max();

}  // namespace vtr::wireguard
