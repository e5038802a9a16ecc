/* The Internet checksum (RFC 1071) for lwIP, eight bytes per addition. lwIP's
 * own routine adds two bytes at a time and was the largest single item of the
 * network thread's profile after the system calls and the cipher. */
#include <stdint.h>
#include <string.h>

#include "vtr_checksum.h"

uint16_t vtr_lwip_chksum(const void* data, int len) {
    const unsigned char* p = (const unsigned char*)data;
    uint64_t sum = 0;
    uint64_t carries = 0;
    size_t left = len > 0 ? (size_t)len : 0;
    /* Words are loaded in memory order, as lwIP expects: the one's complement
     * sum does not depend on the byte order it is computed in (RFC 1071). */
    while (left >= 32) {
        uint64_t w[4];
        memcpy(w, p, sizeof w);
        for (int i = 0; i < 4; ++i) {
            sum += w[i];
            carries += sum < w[i];
        }
        p += 32;
        left -= 32;
    }
    while (left >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        sum += w;
        carries += sum < w;
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        uint64_t w = 0;
        memcpy(&w, p, left);
        sum += w;
        carries += sum < w;
    }
    sum += carries;
    if (sum < carries) sum += 1;
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return (uint16_t)sum;
}
