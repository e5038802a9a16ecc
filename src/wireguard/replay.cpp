/*
 * Keeps one bit per received counter in a ring of words. can_accept() only reads; mark() repeats
 * its check, slides the window for a new greatest counter, then sets the bit.
 */
#include "wireguard/replay.hpp"

#include <algorithm>

namespace vtr::wireguard {

bool ReplayWindow::can_accept(std::uint64_t counter) const {
    // The limit also keeps counter + 1 from wrapping to zero.
    if (counter >= REJECT_AFTER_MESSAGES) return false;
    const std::uint64_t n = counter + 1;
    if (n > top_) return true;
    // With top_ at 8192, n = 64 is 8128 behind and still has its bit; n = 63 is refused, as its
    // word was cleared for 8192.
    if (top_ - n > COUNTER_WINDOW_SIZE) return false;
    const std::uint64_t word = (n / WORD_BITS) % WORDS;
    return (bits_[word] & (std::uint64_t(1) << (n % WORD_BITS))) == 0;
}

bool ReplayWindow::mark(std::uint64_t counter) {
    if (!can_accept(counter)) return false;
    const std::uint64_t n = counter + 1;
    if (n > top_) {
        // Clear the words the window slides over; at most the whole ring.
        const std::uint64_t old_word = top_ / WORD_BITS;
        const std::uint64_t new_word = n / WORD_BITS;
        const std::uint64_t steps = std::min<std::uint64_t>(new_word - old_word, WORDS);
        for (std::uint64_t i = 1; i <= steps; ++i) bits_[(old_word + i) % WORDS] = 0;
        top_ = n;
    }
    bits_[(n / WORD_BITS) % WORDS] |= std::uint64_t(1) << (n % WORD_BITS);
    return true;
}

}  // namespace vtr::wireguard
