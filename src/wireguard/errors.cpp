/*
 * Maps an error to the text of its own enumerator through one switch. The returned views point at
 * string literals, so they stay valid for the whole run and nobody has to free them.
 */
#include "wireguard/errors.hpp"

namespace vtr::wireguard {

std::string_view error_name(WireGuardError e) {
    // With no default label here, a compiler can warn when a new enumerator has no case.
    switch (e) {
        case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
        case WireGuardError::MalformedDatagram: return "MalformedDatagram";
        case WireGuardError::InvalidMac: return "InvalidMac";
        case WireGuardError::UnderLoad: return "UnderLoad";
        case WireGuardError::WrongIndex: return "WrongIndex";
        case WireGuardError::HandshakeFailed: return "HandshakeFailed";
        case WireGuardError::WrongPeer: return "WrongPeer";
        case WireGuardError::ReplayedTimestamp: return "ReplayedTimestamp";
        case WireGuardError::InitiationFlood: return "InitiationFlood";
        case WireGuardError::InvalidCookieReply: return "InvalidCookieReply";
        case WireGuardError::DuplicateCounter: return "DuplicateCounter";
        case WireGuardError::DecryptionFailed: return "DecryptionFailed";
        case WireGuardError::ExpiredSession: return "ExpiredSession";
        case WireGuardError::InvalidPacket: return "InvalidPacket";
        case WireGuardError::PacketTooLarge: return "PacketTooLarge";
        case WireGuardError::ConnectionExpired: return "ConnectionExpired";
    }
    // Every enumerator has returned above, so only a value outside the enumeration, such as one
    // cast from an integer, gets here.
    return "Unknown";
}

}  // namespace vtr::wireguard
