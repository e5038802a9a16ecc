/* lwIP's checksum routine (LWIP_CHKSUM): the one's complement sum of `len`
 * bytes read as 16-bit words in memory order, not inverted, as if `data` were
 * 16-bit aligned (lwIP swaps the result itself for an odd start). */
#ifndef VTR_CHECKSUM_H
#define VTR_CHECKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t vtr_lwip_chksum(const void* data, int len);

#ifdef __cplusplus
}
#endif

#endif
