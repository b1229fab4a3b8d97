#include "converter/conversion_task.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/usable_cores.h"

namespace furigana {
namespace detail {

struct PoolTaskState {
  explicit PoolTaskState(std::function<void()> work) : work(std::move(work)) {}

  // Runs the work unless a pool thread or a waiter has claimed it already.
  void RunIfUnclaimed() ZUVKY_EXCLUDES(mutex) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // What the work holds goes now, not with the last handle of the task.
    work = nullptr;
    {
      MutexLock lock(mutex);
      error = failure;
      done = true;
    }
    ended.notify_all();
  }

  void Wait() ZUVKY_EXCLUDES(mutex) {
    RunIfUnclaimed();
    MutexLock lock(mutex);
    while (!done) lock.Wait(ended);
  }

  std::exception_ptr Error() ZUVKY_EXCLUDES(mutex) {
    Wait();
    MutexLock lock(mutex);
    return error;
  }

  // Touched only by the thread that claimed the task.
  std::function<void()> work;
  std::atomic<bool> claimed{false};
  Mutex mutex;
  std::condition_variable ended;
  bool done ZUVKY_GUARDED_BY(mutex) = false;
  std::exception_ptr error ZUVKY_GUARDED_BY(mutex);
};

}  // namespace detail

namespace {

using detail::PoolTaskState;

thread_local bool onPoolThread = false;

// A fixed crew of threads that take queued tasks in order. A task that its
// waiter has run meanwhile is skipped when a thread reaches it.
class ConversionPool {
 public:
  ConversionPool() {
    const std::size_t count = UsableCores();
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { Serve(); });
  }
  ~ConversionPool() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    workAvailable_.notify_all();
    for (auto& thread : workers_) thread.join();
  }

  std::size_t Size() const { return workers_.size(); }

  // How a posted task finds a thread.
  enum class Wake {
    // A pool thread is woken for it: its poster goes on with other work.
    Always,
    // Its poster mostly waits for it at once and runs it itself, sooner than
    // a woken thread would start it, and the thread would only find it taken.
    // So only a task queued behind others wakes a thread.
    WhenBehindOthers,
  };

  void Post(std::shared_ptr<PoolTaskState> task, Wake wake) ZUVKY_EXCLUDES(mutex_) {
    bool behindOthers;
    {
      MutexLock lock(mutex_);
      // Tasks that their waiters ran go, so that they count for no queue.
      while (!queue_.empty() && queue_.front()->claimed.load(std::memory_order_acquire)) queue_.pop_front();
      behindOthers = !queue_.empty();
      queue_.push_back(std::move(task));
    }
    if (wake == Wake::Always || behindOthers) workAvailable_.notify_one();
  }

  // Queues the tasks one after another, with nothing between them.
  void PostTogether(std::vector<std::shared_ptr<PoolTaskState>> tasks) ZUVKY_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      for (auto& task : tasks) queue_.push_back(std::move(task));
    }
    workAvailable_.notify_all();
  }

 private:
  void Serve() ZUVKY_EXCLUDES(mutex_) {
    onPoolThread = true;
    for (;;) {
      std::shared_ptr<PoolTaskState> task;
      {
        MutexLock lock(mutex_);
        while (queue_.empty() && !stopping_) lock.Wait(workAvailable_);
        // At the end of the process nothing waits for what is left; a waiter
        // that still did would run its task itself.
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->RunIfUnclaimed();
    }
  }

  Mutex mutex_;
  std::condition_variable workAvailable_;
  // Posted and not yet taken by a pool thread, though perhaps run by a waiter.
  std::deque<std::shared_ptr<PoolTaskState>> queue_ ZUVKY_GUARDED_BY(mutex_);
  bool stopping_ ZUVKY_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;  // made by the constructor, joined by the destructor, unchanged between
};

ConversionPool& Pool() {
  static ConversionPool pool;
  return pool;
}

}  // namespace

void PoolTask::Wait() const { state_->Wait(); }

std::exception_ptr PoolTask::Error() const { return state_->Error(); }

PoolTask RunOnPool(std::function<void()> work) {
  auto state = std::make_shared<PoolTaskState>(std::move(work));
  Pool().Post(state, ConversionPool::Wake::Always);
  return PoolTask(std::move(state));
}

std::size_t PoolThreads() { return Pool().Size(); }

std::u16string ConversionTask::Get() const& {
  if (std::exception_ptr error = task_.Error()) std::rethrow_exception(error);
  return *result_;
}

std::u16string ConversionTask::Get() && {
  if (std::exception_ptr error = task_.Error()) std::rethrow_exception(error);
  return std::move(*result_);
}

namespace {

// A conversion's work, its pool task and its result, made in one piece: the
// task's own work reaches the rest through one pointer, and nothing else is
// taken from the heap for it.
struct ConversionState {
  explicit ConversionState(std::function<std::u16string()> work)
      : produce(std::move(work)), task([this] {
          // What the work holds goes when it ends, as with any pool task.
          const std::function<std::u16string()> taken = std::move(produce);
          result = taken();
        }) {}

  std::function<std::u16string()> produce;
  std::u16string result;
  PoolTaskState task;
};

}  // namespace

ConversionTask RunConversion(std::function<std::u16string()> work) {
  auto state = std::make_shared<ConversionState>(std::move(work));
  std::shared_ptr<PoolTaskState> task(state, &state->task);
  Pool().Post(task, ConversionPool::Wake::WhenBehindOthers);
  return ConversionTask(PoolTask(std::move(task)), std::shared_ptr<std::u16string>(state, &state->result));
}

void RunOnEveryPoolThread(const std::function<void()>& work) {
  if (onPoolThread) throw std::logic_error("a pool thread cannot wait until every pool thread has run a work");
  ConversionPool& pool = Pool();
  // Each task keeps its thread until every task has run the work, so no
  // thread takes two. The tasks lie side by side in the queue: two of these
  // at once cannot each hold some threads while waiting for the others'.
  // Nobody waits on the tasks themselves, so no waiter runs one in its place.
  auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.Size() + 1));
  std::vector<std::shared_ptr<PoolTaskState>> tasks;
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    tasks.push_back(std::make_shared<PoolTaskState>([&work, arrived] {
      try {
        work();
      } catch (...) {
      }
      arrived->arrive_and_wait();
    }));
  }
  pool.PostTogether(std::move(tasks));
  arrived->arrive_and_wait();
}

}  // namespace furigana
