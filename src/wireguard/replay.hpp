// The receive counter window of one session: which counters may still be accepted.
//
// A counter is checked with can_accept() before its packet is decrypted and marked
// with mark() only after the packet authenticated, so a forged packet cannot move
// the window. The window spans COUNTER_BITS_TOTAL bits kept as a ring of words;
// counters up to COUNTER_WINDOW_SIZE behind the greatest one seen are accepted once.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/messages.hpp"

namespace vtr::wireguard {

class ReplayWindow {
public:
    // False for a counter at or past REJECT_AFTER_MESSAGES, one that fell out of the
    // window, or one already marked.
    bool can_accept(std::uint64_t counter) const;
    // Records the counter as received; false (and nothing changes) when can_accept is false.
    bool mark(std::uint64_t counter);

private:
    static constexpr std::uint64_t WORD_BITS = COUNTER_WORD_BITS;
    static constexpr std::uint64_t WORDS = COUNTER_BITS_TOTAL / WORD_BITS;

    // Greatest counter seen, plus one, so that zero means "nothing yet".
    std::uint64_t top_ = 0;
    std::array<std::uint64_t, WORDS> bits_{};
};

}  // namespace vtr::wireguard
