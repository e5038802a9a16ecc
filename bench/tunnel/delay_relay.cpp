/*
 * Holds each UDP datagram in a queue for a fixed time and then passes it on, with one queue per
 * direction. The constructor opens a loopback socket for the client and a connected one for the
 * upstream, then starts a thread that owns both queues, so these need no lock. The thread repeats
 * one cycle: sleep until something arrives or falls due, take in what is waiting, send what is
 * due. Only the stop flag is shared while it runs; the destructor sets it, joins, and then closes
 * the sockets.
 */
#include "delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <vector>

namespace vtr::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    bool to_upstream;
    std::vector<char> data;
};

// Port 0 lets the kernel choose a free one. The buffers ask for 8 MiB each way, to ride out bursts
// between two passes of the loop; the kernel may grant less.
int udp_socket(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("relay bind");
    return fd;
}

}  // namespace

DelayRelay::DelayRelay(const std::string& upstream_ip, uint16_t upstream_port, std::chrono::milliseconds to_upstream,
                       std::chrono::milliseconds from_upstream)
    : to_upstream_(to_upstream), from_upstream_(from_upstream) {
    client_fd_ = udp_socket("127.0.0.1", 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(client_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The port the kernel chose, for port() to hand to the client.
    port_ = ntohs(sa.sin_port);
    upstream_fd_ = udp_socket("0.0.0.0", 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(upstream_port);
    ::inet_pton(AF_INET, upstream_ip.c_str(), &up.sin_addr);
    ::connect(upstream_fd_, reinterpret_cast<sockaddr*>(&up), sizeof up);
    // Last, because run() uses both sockets at once.
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    // Seen by the thread within about 50 ms, the longest poll. The sockets may be closed only
    // after the join.
    stop_ = true;
    thread_.join();
    ::close(client_fd_);
    ::close(upstream_fd_);
}

void DelayRelay::run() {
    std::deque<Held> up, down;  // each in order of arrival, so in order of due time
    sockaddr_in client{};
    bool have_client = false;
    std::vector<char> buf(65536);
    while (!stop_) {
        int timeout = 50;
        for (auto* q : {&up, &down}) {
            if (q->empty()) continue;
            // Cut to whole milliseconds: 20.7 ms waits 20, and less than 1 ms polls without
            // sleeping, so the poll does not oversleep a due time by rounding up. Overdue gives a
            // negative number, raised to 0.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - Clock::now()).count();
            timeout = static_cast<int>(std::max<long>(0, std::min<long>(wait, timeout)));
        }
        pollfd fds[2] = {{client_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        // The limit keeps a steady inflow from holding back datagrams that are already due.
        for (int round = 0; round < 256; ++round) {
            bool any = false;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(client_fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is a valid empty datagram and is relayed too; a negative result means nothing
            // was taken.
            if (n >= 0) {
                client = from;
                have_client = true;
                up.push_back({Clock::now() + to_upstream_, true, std::vector<char>(buf.begin(), buf.begin() + n)});
                any = true;
            }
            n = ::recv(upstream_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) {
                down.push_back({Clock::now() + from_upstream_, false, std::vector<char>(buf.begin(), buf.begin() + n)});
                any = true;
            }
            if (!any) break;
        }
        auto now = Clock::now();
        while (!up.empty() && up.front().due <= now) {
            ::send(upstream_fd_, up.front().data.data(), up.front().data.size(), 0);
            up.pop_front();
        }
        while (!down.empty() && down.front().due <= now) {
            // Until a client has sent something there is no address to answer to, and the datagram
            // is dropped.
            if (have_client)
                ::sendto(client_fd_, down.front().data.data(), down.front().data.size(), 0,
                         reinterpret_cast<sockaddr*>(&client), sizeof client);
            down.pop_front();
        }
    }
}

}  // namespace vtr::bench
