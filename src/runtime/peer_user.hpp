// Who owns the other end of a loopback TCP connection.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"

namespace vtr::runtime {

// The user id owning the socket at `peer` that is connected to our `local`
// end, looked up through the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
// Works only for a peer on this machine; IPv4 and IPv6.
Result<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer);

// Admits an accepted loopback connection only when its other end belongs to
// the user this process runs as; an unknown owner is refused too. The error
// says why, for the warning. Every local listener's accept loop asks this.
Result<void> admit_same_user(const boost::asio::ip::tcp::socket& accepted, const boost::asio::ip::tcp::endpoint& peer);

}  // namespace vtr::runtime
