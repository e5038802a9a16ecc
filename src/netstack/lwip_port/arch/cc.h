/* Platform glue lwIP needs from us: diagnostics, assertions, randomness. */
#ifndef VTR_LWIP_ARCH_CC_H
#define VTR_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdint.h>
#include <stdlib.h>

#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_TIMEVAL_PRIVATE 0

#ifdef __cplusplus
extern "C" {
#endif

/* Logs an lwIP diagnostic line (printf format) at debug level. */
void vtr_lwip_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Logs a failed lwIP assertion as an error and aborts the process. */
void vtr_lwip_assert_failed(const char* message, const char* file, int line) __attribute__((noreturn));
/* Aborts with a logged error unless the caller runs where lwIP may be used. */
void vtr_lwip_assert_core_locked(void);
/* 32 random bits from the system's generator (getrandom). */
uint32_t vtr_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { vtr_lwip_diag x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) vtr_lwip_assert_failed((x), __FILE__, __LINE__)
#define LWIP_RAND() vtr_lwip_rand()

#endif
