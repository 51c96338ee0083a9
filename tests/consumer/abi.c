/* The installed C header, compiled as C99 in a consumer, included with its
 * directory (consumer.cpp uses the plain name). */
#include <quarnel/quarnel_core.h>

uint32_t abi_seen_from_c(void);

uint32_t abi_seen_from_c(void) { return mmap_engine_abi_version(); }
