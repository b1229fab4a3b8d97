#include "service/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstddef>

#include "service/core.h"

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

// A text of this many UTF-16 code units (about 256 KiB) is split into enough
// lines and converted pieces, all small blocks spread over the arenas of the
// request's and the converter's threads, that the holes left after they are
// freed pin megabytes of resident memory. Releasing them takes far less time
// than converting such a text.
constexpr std::size_t kLargeTextCodeUnits = 128 * 1024;

bool IsLargeText(const Input& input) { return input.Text && input.Text->size() >= kLargeTextCodeUnits; }

// Hands whole free pages inside every arena back to the system.
void ReleaseFreePages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Marks a conversion of a large text for as long as it runs. The last one of
// several at once releases the free pages when it ends: while others run they
// would take the same pages again at once, each with a page fault.
class LargeConversion {
 public:
  LargeConversion() { running_.fetch_add(1, std::memory_order_relaxed); }
  ~LargeConversion() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseFreePages();
  }
  LargeConversion(const LargeConversion&) = delete;
  LargeConversion& operator=(const LargeConversion&) = delete;

 private:
  static inline std::atomic<int> running_{0};
};

}  // namespace

void ConfigureAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
#endif
}

Output HandleConvertAndReleaseMemory(const Input& input) {
  if (!IsLargeText(input)) return HandleConvert(input);
  LargeConversion marker;
  return HandleConvert(input);
}

}  // namespace furigana
