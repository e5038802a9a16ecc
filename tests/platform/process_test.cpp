// The helper programs' start and the owner of a loopback socket, read from
// the kernel's TCP table.
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/open_files.hpp"
#include "platform/unique_fd.hpp"

namespace vtr::platform {
namespace {

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Even a descriptor someone opened without close-on-exec stays with this
// process: the program gets its standard input, output and error only.
TEST(RunProcess, HandsTheProgramNoDescriptorButItsStandardOnes) {
    UniqueFd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable.valid());
    auto out = run_process({"/bin/ls", "/proc/self/fd"}, std::chrono::seconds(10));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->standard_output;
    // ls's own listing of the folder is the one more it shows.
    EXPECT_EQ(out->standard_output, "0\n1\n2\n3\n");
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is " << old.rlim_max;
    rlimit low = old;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(raise_open_file_limit(), old.rlim_max);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &old);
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
