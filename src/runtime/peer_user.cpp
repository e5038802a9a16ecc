#include "runtime/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace vtr::runtime {

namespace {

void put_address(__be32 (&out)[4], const boost::asio::ip::address& a) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

}  // namespace

Result<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer) {
    const char* what = "Socket-Diagnose des Kernels nicht verfügbar";
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid()) return os_error(errno).context(what);
    timeval limit{1, 0};
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.req.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    // The peer's socket: its source is the peer, its destination our end.
    request.req.id.idiag_sport = htons(peer.port());
    request.req.id.idiag_dport = htons(local.port());
    put_address(request.req.id.idiag_src, peer.address());
    put_address(request.req.id.idiag_dst, local.address());
    request.req.id.idiag_if = 0;
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return os_error(errno).context(what);

    alignas(nlmsghdr) char answer[8192];
    ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
    if (n < 0) return os_error(errno).context(what);
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return ErrorChain(what);
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return os_error(-err->error).context("Gegenstelle nicht gefunden");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return ErrorChain(what);
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(msg->idiag_uid);
}

Result<void> admit_same_user(const boost::asio::ip::tcp::socket& accepted, const boost::asio::ip::tcp::endpoint& peer) {
    boost::system::error_code ec;
    auto local = accepted.local_endpoint(ec);
    if (ec) return os_error(ec.value());
    auto owner = loopback_peer_uid(local, peer);
    if (!owner) return std::move(owner.error()).context("Verbindung abgewiesen: Benutzer der Gegenstelle unbekannt");
    if (*owner != ::geteuid())
        return ErrorChain("Verbindung abgewiesen: die Gegenstelle läuft unter einem anderen Benutzer (uid " +
                          std::to_string(*owner) + ")");
    return success();
}

}  // namespace vtr::runtime
