#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace furigana {

// Asked by a conversion between its steps (before each line, between the
// pieces of a long line); true stops it with ConversionStopped. Asked from
// several threads at once when a request's lines convert side by side.
using StopCheck = std::function<bool()>;

// A conversion that ended early because its stop check said so: nothing of
// it stands, and nobody is waiting for its answer.
class ConversionStopped : public std::runtime_error {
 public:
  ConversionStopped() : std::runtime_error("the conversion was stopped: nobody waits for it any more") {}
};

namespace detail {
struct PoolTaskState;
}

// The pending end of one piece of work on the conversion pool. Waiting never
// deadlocks: a waiter whose work no pool thread has started yet runs it on
// its own thread, so a caller may block even from inside a pool that is fully
// busy.
class PoolTask {
 public:
  explicit PoolTask(std::shared_ptr<detail::PoolTaskState> state) : state_(std::move(state)) {}

  // Blocks until the work has ended, successfully or not.
  void Wait() const;
  // The work's failure, or null when it succeeded (waits first).
  std::exception_ptr Error() const;

 private:
  std::shared_ptr<detail::PoolTaskState> state_;
};

// Queues work on the conversion pool and wakes a pool thread for it, for a
// caller that goes on with other work meanwhile. The pool has one thread per
// core that the process may use, counted as the HTTP server counts them,
// apart from the server's own threads, and starts with the first call.
PoolTask RunOnPool(std::function<void()> work);

// The threads of the conversion pool.
std::size_t PoolThreads();

// The pending result of one conversion. It has one taker: a task is moved,
// never copied.
class ConversionTask {
 public:
  ConversionTask(PoolTask task, std::shared_ptr<std::u16string> result)
      : task_(std::move(task)), result_(std::move(result)) {}
  ConversionTask(ConversionTask&&) noexcept = default;
  ConversionTask& operator=(ConversionTask&&) noexcept = default;
  ConversionTask(const ConversionTask&) = delete;
  ConversionTask& operator=(const ConversionTask&) = delete;

  // Blocks until the work has ended, successfully or not.
  void Wait() const { task_.Wait(); }
  // Whether the work ended with a result (waits first).
  bool Succeeded() const { return Error() == nullptr; }
  // The result; rethrows the work's failure.
  std::u16string Get() const&;
  // The same, moved out of a task that is taken for good, as in
  // Convert(...).Get(): a long line's result is not copied once more.
  std::u16string Get() &&;
  // The work's failure, or null when it succeeded (waits first).
  std::exception_ptr Error() const { return task_.Error(); }

 private:
  PoolTask task_;
  std::shared_ptr<std::u16string> result_;
};

// Queues work on the conversion pool and keeps what it gives. Meant for a
// caller that waits for it soon, and runs it then unless a pool thread has
// started it. A task queued behind others wakes a pool thread; one queued
// behind none (every earlier task taken or run by its waiter) wakes none: it
// waits for its waiter, for a pool thread that ends the work it is on, or for
// a pool thread woken by later work, whichever comes first. So a task queued
// alone in an idle pool runs only once it is waited for, or once other work
// arrives and a pool thread is free for it. Waking a thread for every task
// would cost more than the work of a short line: its waiter would mostly find
// the task started and sleep until the woken thread had done it.
ConversionTask RunConversion(std::function<std::u16string()> work);

// Runs the work once on every thread of the conversion pool and returns when
// all have run it; a failure of the work is ignored. Meant for making what
// each pool thread keeps for its conversions before the first one needs it.
// Throws std::logic_error on a pool thread, which cannot wait for itself.
void RunOnEveryPoolThread(const std::function<void()>& work);

}  // namespace furigana
