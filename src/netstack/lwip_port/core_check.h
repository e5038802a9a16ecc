/* Who may use lwIP right now: the network stack registers a check that says
 * whether the calling thread runs on its strand. */
#ifndef VTR_LWIP_CORE_CHECK_H
#define VTR_LWIP_CORE_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns non-zero when the caller may use lwIP. */
typedef int (*vtr_lwip_core_check_fn)(void);

/* NULL switches the check off. */
void vtr_lwip_set_core_check(vtr_lwip_core_check_fn check);

#ifdef __cplusplus
}
#endif

#endif
