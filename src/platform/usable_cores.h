#pragma once

#include <cstddef>

namespace furigana {

// The cores the calling thread may run on: under taskset or a container's CPU
// set fewer than the machine has, and threads beyond them only take turns.
// At least 1. Pools that want a thread per core size themselves by it.
std::size_t UsableCores();

}  // namespace furigana
