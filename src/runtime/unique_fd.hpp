// The one owner of a file descriptor: closes it when it goes, unless it was
// closed or released before. Here, below every area, so that the runtime's
// own descriptors (the owner check's netlink socket) have it too; the
// platform layers name it platform::UniqueFd.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vtr::runtime {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd`, which may be -1 (as a failed open returns it).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (an error of close is not seen) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes now, for callers that must see a failed close (a full disk on
    // some file systems shows only there): 0, or the errno of close. The
    // descriptor is gone either way.
    int close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

private:
    int fd_ = -1;
};

}  // namespace vtr::runtime
