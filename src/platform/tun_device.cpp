#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"

namespace vtr::platform {

namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";

// The descriptor attached to `name`, or -errno.
int attach(const std::string& name, short flags) {
    int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

}  // namespace

Result<void> tun_available() {
    int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ::close(fd);
    return success();
}

Result<TunDevice> TunDevice::create(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return os_error(EINVAL);
    constexpr short kExclusive = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    int fd = attach(name, kExclusive);
    if (fd == -EBUSY) {
        // A left-over: take it over once to clear its persistence, so that
        // closing removes it. A device in use answers EBUSY here as well.
        int old = attach(name, IFF_TUN | IFF_NO_PI);
        if (old < 0) return os_error(-old);
        ::ioctl(old, TUNSETPERSIST, 0);
        ::close(old);
        fd = attach(name, kExclusive);
    }
    if (fd < 0) return os_error(-fd);
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    return TunDevice(fd, static_cast<int>(index), name);
}

TunDevice::TunDevice(TunDevice&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), index_(o.index_), name_(std::move(o.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        index_ = o.index_;
        name_ = std::move(o.name_);
    }
    return *this;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vtr::platform
