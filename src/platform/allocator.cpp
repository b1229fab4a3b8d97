#include "platform/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace furigana {
namespace {

#if defined(__GLIBC__)
// Blocks from this size up are mapped on their own and unmapped when freed.
// Setting it also switches off glibc's dynamic threshold, which after the
// first large answer would raise it to that answer's size (up to 32 MiB) and
// the trim threshold to twice that, so that every thread's arena kept several
// megabytes of freed answers for good. Above every per-line allocation of an
// ordinary request, so those still come from the arenas without a system call.
constexpr int kMmapThresholdBytes = 256 * 1024;
#endif

}  // namespace

void ConfigureAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
#endif
}

FreePagesReturn::~FreePagesReturn() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;  // another is still running: it returns them
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace furigana
