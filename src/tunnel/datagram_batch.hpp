// Datagrams in batches on a connected UDP socket: what one turn of the
// network thread produces leaves with one system call, and what has arrived
// is taken with one. Neither ever waits.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vtr::tunnel {

class SendBatch {
public:
    SendBatch(std::size_t slots, std::size_t slot_bytes);

    // Room for the next datagram (slot_bytes long), or empty when full.
    std::span<std::uint8_t> next_slot();
    // The datagram of `length` bytes now written at the start of next_slot().
    void commit(std::size_t length);
    // Copies `datagram` into the next slot; false when full or too long.
    bool add(std::span<const std::uint8_t> datagram);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::span<const std::uint8_t> datagram(std::size_t i) const;

    struct Outcome {
        std::size_t sent = 0;      // from the front, including those that failed
        bool socket_full = false;  // stopped at a full send buffer
    };
    // Sends from the front; a datagram the kernel refuses for another reason
    // counts as sent and its error number goes to `errors` (when given).
    // Equal-sized datagrams share one call as segments of one send where the
    // kernel offers segmentation (UDP GSO).
    Outcome send(int fd, std::vector<int>* errors);
    // Drops the first `n` datagrams.
    void drop_front(std::size_t n);

private:
    std::size_t slot_bytes_;
    std::unique_ptr<std::uint8_t[]> storage_;  // not cleared: pages are touched only as slots are used
    std::vector<std::size_t> lengths_;
    std::size_t count_ = 0;
    bool segmentation_ = true;  // until the kernel says otherwise
    // The system call's arguments, kept between sends: a send per turn of the
    // network thread made their allocation show in its profile.
    union Control {
        char buffer[CMSG_SPACE(sizeof(std::uint16_t))];
        cmsghdr align;
    };
    std::vector<iovec> vectors_;
    std::vector<Control> controls_;
    std::vector<mmsghdr> messages_;
    std::vector<std::size_t> datagrams_of_;
};

class ReceiveBatch {
public:
    ReceiveBatch(std::size_t slots, std::size_t slot_bytes);

    // Takes what has arrived, at most one slot each; returns the number of
    // datagrams, 0 when none was waiting, or -errno.
    int receive(int fd);
    std::span<const std::uint8_t> datagram(std::size_t i) const;

private:
    std::size_t slot_bytes_;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
};

}  // namespace vtr::tunnel
