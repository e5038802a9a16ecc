/*
 * Talks to the kernel's routing subsystem in single request-and-answer exchanges. Each operation
 * fills a fixed family header, wraps it in a Request, appends attributes and passes it to
 * transact, which opens a socket, sends, and waits for the message with the same sequence number.
 * Changes ask for an ack and yield only its error code; best_route asks for data and parses the
 * copied reply. The sequence counter is the only state kept between calls.
 */
#include "platform/rtnetlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vtr::platform {

namespace asio = boost::asio;

namespace {

// A request under construction: header, family header, attributes.
class Request {
public:
    // The buffer is sized with padding while nlmsg_len holds the exact length. A 12-byte rtmsg
    // gives 16 + 12 = 28 for both.
    Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_len) {
        buf_.resize(NLMSG_SPACE(body_len));
        auto* h = header();
        h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        // Shared by all threads, hence atomic; transact recognises its own answer by this number.
        static std::atomic<std::uint32_t> seq{1};
        h->nlmsg_seq = seq++;
        std::memcpy(NLMSG_DATA(h), body, body_len);
    }
    // Appends one attribute at the next 4-byte boundary. With nlmsg_len 28 and a 4-byte value, it
    // starts at offset 28, takes 4 + 4 bytes and raises nlmsg_len to 36. Padding is zero because
    // resize clears new bytes.
    void attr(std::uint16_t type, const void* data, std::size_t len) {
        std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        buf_.resize(at + RTA_SPACE(len));
        auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
        a->rta_type = type;
        a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(a), data, len);
        // The header is fetched again because resize may have moved the buffer.
        header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_LENGTH(len));
    }
    void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
    void attr_address(std::uint16_t type, const asio::ip::address& a) {
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            attr(type, b.data(), b.size());
        } else {
            auto b = a.to_v6().to_bytes();
            attr(type, b.data(), b.size());
        }
    }
    // The pointer is valid only until the next attr call, which can reallocate the buffer.
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    const std::vector<unsigned char>& bytes() const { return buf_; }

private:
    std::vector<unsigned char> buf_;
};

// Sends `req` and reads the kernel's answer: the error code of an ack, or, for
// a request that asks for data, 0 with the first answering message in `reply`.
int transact(Request& req, std::vector<unsigned char>* reply = nullptr) {
    // A socket belongs to the network namespace of the thread that opens it, so opening one per
    // request makes the call act on the caller's current namespace.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(fd, req.bytes().data(), req.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        result = errno;
        ::close(fd);
        return result;
    }
    std::vector<unsigned char> buf(32768);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
        int len = static_cast<int>(n);
        bool done = false;
        for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // Messages that answer some other request are passed over; if nothing in the buffer
            // matches, the outer loop receives again.
            if (h->nlmsg_seq != req.header()->nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                // The kernel reports errors negated, and an ack is an error message with code 0.
                // So -17 becomes EEXIST, and 0 means success.
                result = -e->error;
                done = true;
                break;
            }
            if (reply) {
                // Copied whole, header included, because the receive buffer dies with this
                // function and best_route walks the message again.
                reply->assign(reinterpret_cast<unsigned char*>(h), reinterpret_cast<unsigned char*>(h) + h->nlmsg_len);
                done = true;
                break;
            }
        }
        if (done) break;
    }
    ::close(fd);
    return result;
}

unsigned char family_of(const asio::ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// Used for both adding and deleting, so that a delete names the same table, protocol, scope and
// metric that the add used; the kernel compares these when it looks for the route to remove.
Request route_request(std::uint16_t type, std::uint16_t flags, const RouteEntry& r) {
    rtmsg m{};
    m.rtm_family = family_of(r.destination);
    m.rtm_dst_len = r.prefix_len;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_protocol = RTPROT_STATIC;
    m.rtm_type = RTN_UNICAST;
    // An IPv4 route without a gateway reaches its destination directly on the link, hence link
    // scope. IPv6 does not distinguish route scopes, so it gets the universe value.
    m.rtm_scope = (r.gateway || r.destination.is_v6()) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    Request req(type, flags, &m, sizeof m);
    req.attr_address(RTA_DST, r.destination);
    req.attr_u32(RTA_OIF, static_cast<std::uint32_t>(r.interface_index));
    if (r.gateway) req.attr_address(RTA_GATEWAY, *r.gateway);
    req.attr_u32(RTA_PRIORITY, r.metric);
    return req;
}

// The payload length must fit the family before anything is copied: 4 bytes for IPv4, 16 for IPv6.
// Other combinations give none.
std::optional<asio::ip::address> address_from(const rtattr* a, unsigned char family) {
    std::size_t len = RTA_PAYLOAD(a);
    if (family == AF_INET && len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 4);
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (family == AF_INET6 && len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 16);
        return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
}

// Only the flag bits set in `change` are altered, so 0 for both leaves the flags alone. A null
// `mtu` leaves the MTU alone. As NLM_F_CREATE is not passed, an unknown index is an error and does
// not make a new link.
int link_request(int index, unsigned flags, unsigned change, const std::uint32_t* mtu) {
    ifinfomsg m{};
    m.ifi_family = AF_UNSPEC;
    m.ifi_index = index;
    m.ifi_flags = flags;
    m.ifi_change = change;
    Request req(RTM_NEWLINK, NLM_F_ACK, &m, sizeof m);
    if (mtu) req.attr_u32(IFLA_MTU, *mtu);
    return transact(req);
}

}  // namespace

int best_route(const asio::ip::address& destination, BestRoute& out) {
    rtmsg m{};
    m.rtm_family = family_of(destination);
    // The full length asks for a single host, not for a network.
    m.rtm_dst_len = destination.is_v4() ? 32 : 128;
    // No ack is requested: the kernel answers with the route message itself, or with an error
    // message.
    Request req(RTM_GETROUTE, 0, &m, sizeof m);
    req.attr_address(RTA_DST, destination);
    std::vector<unsigned char> reply;
    if (int rc = transact(req, &reply)) return rc;
    // Checked before the casts below, which read the route header behind the netlink header.
    if (reply.size() < NLMSG_LENGTH(sizeof(rtmsg))) return EPROTO;
    auto* h = reinterpret_cast<nlmsghdr*>(reply.data());
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(RTM_PAYLOAD(h));
    // Cleared only once a usable reply is there; on the earlier error returns `out` keeps its old
    // content.
    out = {};
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
            std::uint32_t i;
            std::memcpy(&i, RTA_DATA(a), 4);
            out.interface_index = static_cast<int>(i);
        } else if (a->rta_type == RTA_GATEWAY) {
            out.gateway = address_from(a, rt->rtm_family);
        }
    }
    // Interface indexes start at 1, so 0 means that the reply named no outgoing interface.
    return out.interface_index ? 0 : ENETUNREACH;
}

int add_route(const RouteEntry& route) {
    auto req = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, route);
    return transact(req);
}

int delete_route(const RouteEntry& route) {
    auto req = route_request(RTM_DELROUTE, NLM_F_ACK, route);
    return transact(req);
}

int add_address(int interface_index, const asio::ip::address& address, std::uint8_t prefix_len) {
    ifaddrmsg m{};
    m.ifa_family = family_of(address);
    m.ifa_prefixlen = prefix_len;
    m.ifa_index = static_cast<std::uint32_t>(interface_index);
    // With duplicate detection an IPv6 address stays tentative for a while and cannot be used as a
    // source at once.
    m.ifa_flags = address.is_v6() ? IFA_F_NODAD : 0;
    Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &m, sizeof m);
    // IPv4 separates the own address (IFA_LOCAL) from the peer or prefix address (IFA_ADDRESS),
    // and both are the same here. For IPv6, IFA_ADDRESS alone is enough.
    if (address.is_v4()) req.attr_address(IFA_LOCAL, address);
    req.attr_address(IFA_ADDRESS, address);
    return transact(req);
}

int set_link_mtu(int interface_index, std::uint32_t mtu) { return link_request(interface_index, 0, 0, &mtu); }

int set_link_up(int interface_index) { return link_request(interface_index, IFF_UP, IFF_UP, nullptr); }

bool link_exists(int interface_index) {
    char name[IF_NAMESIZE];
    return ::if_indextoname(static_cast<unsigned>(interface_index), name) != nullptr;
}

asio::ip::address masked_network(const asio::ip::address& address, std::uint8_t prefix_len) {
    auto mask_bytes = [prefix_len](auto bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            int keep = static_cast<int>(prefix_len) - static_cast<int>(i * 8);
            if (keep >= 8) continue;
            bytes[i] = keep <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xff << (8 - keep)));
        }
        return bytes;
    };
    if (address.is_v4()) return asio::ip::address_v4(mask_bytes(address.to_v4().to_bytes()));
    return asio::ip::address_v6(mask_bytes(address.to_v6().to_bytes()));
}

}  // namespace vtr::platform
