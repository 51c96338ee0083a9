#pragma once
// The version of the C interface this build implements, in the common room
// because more than the exports need it: a CSV summary carries it, so that
// only a library of the same version composes what it summarised.

#include <cstdint>

namespace quarnel {

// Grows whenever exports are added; mmap_engine_abi_version keeps 0x10005.
inline constexpr std::uint32_t kInterfaceVersion = 0x10500;

}  // namespace quarnel
