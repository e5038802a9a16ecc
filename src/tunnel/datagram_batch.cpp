#include "tunnel/datagram_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vtr::tunnel {

namespace {

// What one segmented send may carry: a total that fits one IP datagram's
// length field, and 16 segments (about 23 KB at the usual MTU). The kernel
// takes 64, but a peer then meets bursts that overflow a small socket buffer
// on a long path (bench/tunnel with 20 ms: 4 instead of 12 MB/s).
constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxMessages = 64;

bool is_full(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

SendBatch::SendBatch(std::size_t slots, std::size_t slot_bytes)
    : slot_bytes_(slot_bytes), storage_(new std::uint8_t[slots * slot_bytes]), lengths_(slots) {}

std::span<std::uint8_t> SendBatch::next_slot() {
    if (count_ == lengths_.size()) return {};
    return std::span(storage_.get() + count_ * slot_bytes_, slot_bytes_);
}

void SendBatch::commit(std::size_t length) { lengths_[count_++] = length; }

bool SendBatch::add(std::span<const std::uint8_t> datagram) {
    auto slot = next_slot();
    if (slot.size() < datagram.size() || datagram.empty()) return false;
    std::memcpy(slot.data(), datagram.data(), datagram.size());
    commit(datagram.size());
    return true;
}

std::span<const std::uint8_t> SendBatch::datagram(std::size_t i) const {
    return std::span(storage_.get() + i * slot_bytes_, lengths_[i]);
}

void SendBatch::drop_front(std::size_t n) {
    n = std::min(n, count_);
    if (n == 0) return;
    for (std::size_t i = n; i < count_; ++i) {
        std::memmove(storage_.get() + (i - n) * slot_bytes_, storage_.get() + i * slot_bytes_, lengths_[i]);
        lengths_[i - n] = lengths_[i];
    }
    count_ -= n;
}

SendBatch::Outcome SendBatch::send(int fd, std::vector<int>* errors) {
    Outcome outcome;
    vectors_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) vectors_[i] = iovec{storage_.get() + i * slot_bytes_, lengths_[i]};

    // Control data of the segmented messages: one UDP_SEGMENT each.
    controls_.resize(kMaxMessages);
    messages_.resize(kMaxMessages);
    datagrams_of_.resize(kMaxMessages);

    while (outcome.sent < count_) {
        // Messages from the front: runs of equal-sized datagrams (the last
        // of a run may be shorter) as one segmented message each.
        std::size_t n = 0, next = outcome.sent;
        while (next < count_ && n < kMaxMessages) {
            std::size_t run = 1, bytes = lengths_[next];
            while (segmentation_ && next + run < count_ && run < kMaxSegments) {
                std::size_t length = lengths_[next + run];
                if (length > lengths_[next] || bytes + length > kMaxSegmentedBytes) break;
                bytes += length;
                ++run;
                if (length < lengths_[next]) break;  // a shorter one ends the run
            }
            mmsghdr& m = messages_[n];
            m = mmsghdr{};
            m.msg_hdr.msg_iov = &vectors_[next];
            m.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                std::memset(&controls_[n], 0, sizeof(Control));
                m.msg_hdr.msg_control = controls_[n].buffer;
                m.msg_hdr.msg_controllen = sizeof(controls_[n].buffer);
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto segment = static_cast<std::uint16_t>(lengths_[next]);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            datagrams_of_[n] = run;
            next += run;
            ++n;
        }

        int done = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (done < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (is_full(err)) {
                outcome.socket_full = true;
                return outcome;
            }
            if (messages_[0].msg_hdr.msg_iovlen > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
                segmentation_ = false;  // no segmentation on this path: one datagram a message from now on
                continue;
            }
            // The first message failed for good: it is lost, the rest goes on.
            if (errors) errors->push_back(err);
            outcome.sent += datagrams_of_[0];
            continue;
        }
        for (int i = 0; i < done; ++i) outcome.sent += datagrams_of_[static_cast<std::size_t>(i)];
    }
    return outcome;
}

ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t slot_bytes)
    : slot_bytes_(slot_bytes), storage_(new std::uint8_t[slots * slot_bytes]), headers_(slots), vectors_(slots) {
    for (std::size_t i = 0; i < slots; ++i) vectors_[i] = iovec{storage_.get() + i * slot_bytes, slot_bytes};
}

int ReceiveBatch::receive(int fd) {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        int n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return is_full(errno) ? 0 : -errno;
    }
}

std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
    // A datagram longer than its slot was cut: it can only fail to decrypt.
    return std::span(storage_.get() + i * slot_bytes_, std::min<std::size_t>(headers_[i].msg_len, slot_bytes_));
}

}  // namespace vtr::tunnel
