/* The parent's shared object: its one export of its own, beside the
 * mmap_engine_ functions of the static library linked into it. */
#include "quarnel_core.h"

__attribute__((visibility("default"))) uint32_t parent_plugin_abi(void);

uint32_t parent_plugin_abi(void) { return mmap_engine_abi_version(); }
