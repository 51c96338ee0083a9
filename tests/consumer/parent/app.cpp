// A C++17 program of the parent: quarnel's C header serves it, and nothing of
// quarnel's own settings (C++20, its build definitions) reaches it.
#include <quarnel/quarnel_core.h>

#include <cstdio>

static_assert(__cplusplus == 201703L, "the parent's C++17 was changed by quarnel");
#ifdef QUARNEL_BUILDING_LIBRARY
#error "quarnel's build definition reached the parent"
#endif

extern "C" uint32_t parent_plugin_abi(void);

int main() {
  const bool ok = parent_plugin_abi() == 0x10005 && mmap_engine_capabilities() == 0xFF;
  std::printf("%s\n", ok ? "parent ok" : "parent: unexpected interface");
  return ok ? 0 : 1;
}
