#pragma once

#include <atomic>

namespace furigana {

// Sets up glibc's allocator for a process that lives long and now and then
// handles a request of megabytes. Call once at start-up, before other threads.
void ConfigureAllocator();

// Marks, for as long as it lives, a piece of work that leaves many small
// blocks freed behind it, spread over the arenas of several threads. When the
// last of several such pieces at once ends, it hands the free pages inside
// every arena back to the system: while others run they would take the same
// pages again at once, each with a page fault.
class FreePagesReturn {
 public:
  FreePagesReturn() { running_.fetch_add(1, std::memory_order_relaxed); }
  ~FreePagesReturn();
  FreePagesReturn(const FreePagesReturn&) = delete;
  FreePagesReturn& operator=(const FreePagesReturn&) = delete;

 private:
  static inline std::atomic<int> running_{0};
};

}  // namespace furigana
