// Why the engine refused a datagram, a packet or a timer step.
#pragma once

#include <string_view>

namespace vtr::wireguard {

enum class WireGuardError {
    DestinationBufferTooSmall,  // the caller's output buffer cannot hold the result
    MalformedDatagram,          // unknown type, wrong size or nonzero reserved bytes
    InvalidMac,                 // mac1 does not match: not meant for us
    UnderLoad,                  // mac2 missing while under load and no cookie reply could be made
    WrongIndex,                 // no handshake or session has this receiver index
    HandshakeFailed,            // a handshake field did not authenticate or a key exchange gave zero
    WrongPeer,                  // the initiator's static key is not our peer's
    ReplayedTimestamp,          // an initiation not newer than the last one accepted
    InitiationFlood,            // initiations arrive faster than INITIATIONS_PER_SECOND
    InvalidCookieReply,         // a cookie reply that does not authenticate or answers nothing
    DuplicateCounter,           // the replay window refuses the counter
    DecryptionFailed,           // a data message did not authenticate
    ExpiredSession,             // the session is past its time or message limit
    InvalidPacket,              // the decrypted payload is no IPv4 or IPv6 packet
    PacketTooLarge,             // an IP packet too large for a data message
    ConnectionExpired,          // handshakes failed for REKEY_ATTEMPT_TIME, or the keys were wiped
};

// The error's name as logs show it, e.g. "ConnectionExpired".
std::string_view error_name(WireGuardError e);

}  // namespace vtr::wireguard
