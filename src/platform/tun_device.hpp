// A TUN device for the system-wide VPN: IP packets without a packet-info
// header, created exclusively so that a left-over device is never silently
// reused. Closing the last descriptor of a device that is not persistent
// removes it together with its addresses and routes.
#pragma once

#include <string>

#include "error/error.hpp"

namespace vtr::platform {

class TunDevice {
public:
    // Creates the device `name`. A left-over persistent device of that name
    // (EBUSY on the exclusive open) is attached once without exclusivity,
    // made non-persistent and closed, and the device created again; a device
    // that a live process holds stays busy and fails.
    // Errors: the system's error text.
    static Result<TunDevice> create(const std::string& name);

    TunDevice(TunDevice&& o) noexcept;
    TunDevice& operator=(TunDevice&& o) noexcept;
    TunDevice(const TunDevice&) = delete;
    ~TunDevice();

    int fd() const { return fd_; }  // non-blocking, close-on-exec
    int index() const { return index_; }
    const std::string& name() const { return name_; }
    // Removes the device now; the destructor does the same.
    void close();

private:
    TunDevice(int fd, int index, std::string name) : fd_(fd), index_(index), name_(std::move(name)) {}
    int fd_ = -1;
    int index_ = 0;
    std::string name_;
};

// Whether /dev/net/tun can be opened for reading and writing; the system's error otherwise.
Result<void> tun_available();

}  // namespace vtr::platform
