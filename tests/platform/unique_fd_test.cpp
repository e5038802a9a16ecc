#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace vtr::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
    int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd a(first);
        UniqueFd b(second);
        b = std::move(a);  // closes second, takes first
        EXPECT_FALSE(is_open(second));
        EXPECT_EQ(b.get(), first);
        EXPECT_FALSE(a.valid());
        UniqueFd c(std::move(b));
        EXPECT_EQ(c.get(), first);
        EXPECT_TRUE(is_open(first));
    }
    EXPECT_FALSE(is_open(first));

    int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd d(kept);
        EXPECT_EQ(d.release(), kept);
    }
    EXPECT_TRUE(is_open(kept));

    UniqueFd e(kept);
    EXPECT_EQ(e.close(), 0);
    EXPECT_FALSE(is_open(kept));
    EXPECT_EQ(e.close(), EBADF);  // nothing left to close
}

}  // namespace
}  // namespace vtr::platform
