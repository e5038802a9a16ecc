// The owner of a loopback socket, read from the kernel's TCP table.
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace vtr::platform {
namespace {

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

TEST(LoopbackSocketOwner, FindsTheListenerAndEachEndOfAConnection) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const std::uint16_t server = local_port(listener.get());
    EXPECT_EQ(loopback_socket_owner(server, 0), ::geteuid());

    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    a.sin_port = htons(server);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::uint16_t port = local_port(client.get());
    EXPECT_EQ(loopback_socket_owner(port, server), ::geteuid());
    EXPECT_EQ(loopback_socket_owner(server, port), ::geteuid());
    // The client's end listens nowhere, and it is connected to no other port.
    EXPECT_EQ(loopback_socket_owner(port, 0), std::nullopt);
    EXPECT_EQ(loopback_socket_owner(port, static_cast<std::uint16_t>(server + 1)), std::nullopt);
}

}  // namespace
}  // namespace vtr::platform
