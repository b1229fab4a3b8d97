#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace furigana {

namespace detail {
struct ConversionTaskState;
}

// The pending result of one conversion. Waiting never deadlocks: a waiter
// whose work no pool thread has started yet runs it on its own thread, so a
// caller may block even from inside a pool that is fully busy.
class ConversionTask {
 public:
  explicit ConversionTask(std::shared_ptr<detail::ConversionTaskState> state) : state_(std::move(state)) {}

  // Blocks until the work has ended, successfully or not.
  void Wait() const;
  // Whether the work ended with a result (waits first).
  bool Succeeded() const;
  // The result; rethrows the work's failure.
  std::u16string Get() const;
  // The work's failure, or null when it succeeded (waits first).
  std::exception_ptr Error() const;

 private:
  std::shared_ptr<detail::ConversionTaskState> state_;
};

// Runs work on the shared conversion pool, which is sized to the cores and
// separate from any server's own threads.
ConversionTask RunConversion(std::function<std::u16string()> work);

// Runs the work once on every thread of the conversion pool and returns when
// all have ended; a failure of the work is ignored. Meant for making what each
// pool thread keeps for its conversions before the first one needs it. Called
// from a pool thread, that thread runs its own share in place.
void RunOnEveryPoolThread(const std::function<void()>& work);

}  // namespace furigana
