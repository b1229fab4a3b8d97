#pragma once

#include <condition_variable>
#include <mutex>

// clang's thread-safety analysis (-Wthread-safety) checks that every member
// marked ZUVKY_GUARDED_BY(m) is touched only with m held. Other compilers
// see empty macros; the converter's clang build turns the analysis on.
#if defined(__clang__)
#define ZUVKY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUVKY_THREAD_ANNOTATION(x)
#endif

#define ZUVKY_CAPABILITY(name) ZUVKY_THREAD_ANNOTATION(capability(name))
#define ZUVKY_SCOPED_CAPABILITY ZUVKY_THREAD_ANNOTATION(scoped_lockable)
#define ZUVKY_GUARDED_BY(mutex) ZUVKY_THREAD_ANNOTATION(guarded_by(mutex))
#define ZUVKY_REQUIRES(...) ZUVKY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZUVKY_ACQUIRE(...) ZUVKY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZUVKY_RELEASE(...) ZUVKY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZUVKY_EXCLUDES(...) ZUVKY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace furigana {

// A std::mutex that the analysis knows as a lock; libstdc++'s own carries no
// annotations.
class ZUVKY_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZUVKY_ACQUIRE() { mutex_.lock(); }
  void unlock() ZUVKY_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime, and lets a condition variable release it
// while waiting.
class ZUVKY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZUVKY_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ZUVKY_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Sleeps until `condition` is notified (or wakes spuriously) with the mutex
  // released, and holds it again on return. Callers loop on their own test,
  // written where the analysis sees the mutex held.
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace furigana
