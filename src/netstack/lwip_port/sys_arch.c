/* The system services lwIP asks of a NO_SYS port: a millisecond clock and
 * random numbers. */
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/arch.h"
#include "lwip/sys.h"

/* Milliseconds of the monotonic clock; lwIP compares them modulo 2^32. */
u32_t sys_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (u32_t)((u64_t)now.tv_sec * 1000u + (u64_t)now.tv_nsec / 1000000u);
}

u32_t vtr_lwip_rand(void) {
    u32_t value;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom((unsigned char*)&value + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            /* Sequence numbers that could be guessed are worse than no stack. */
            vtr_lwip_assert_failed("getrandom failed", __FILE__, __LINE__);
        }
        got += (size_t)n;
    }
    return value;
}
