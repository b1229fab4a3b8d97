#include "platform/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace furigana {

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  // Without an answer from the kernel the machine's count is the best guess.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace furigana
