#include "converter/conversion_task.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace furigana {
namespace detail {

struct ConversionTaskState {
  explicit ConversionTaskState(std::function<std::u16string()> work)
      : work(std::move(work)), posted(std::chrono::steady_clock::now()) {}

  // Runs the work unless another thread has claimed it already.
  void RunIfUnclaimed() {
    if (claimed.exchange(true)) return;
    std::u16string value;
    std::exception_ptr failure;
    try {
      value = work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
      error = failure;
      done = true;
    }
    finished.notify_all();
  }

  void Wait() {
    RunIfUnclaimed();
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
  }

  std::function<std::u16string()> work;
  std::chrono::steady_clock::time_point posted;
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::u16string result;
  std::exception_ptr error;
};

}  // namespace detail

namespace {

// A caller that waits on its task right away runs the work itself, on its own
// warm caches and without sleeping; waking a pool thread for every task costs
// more than most conversions. So pool threads take only the tasks that nobody
// has started within this head start.
constexpr auto kWaiterHeadStart = std::chrono::microseconds(50);
// While tasks keep coming, the watchdog looks this often instead of being
// woken for each; after a quiet spell it sleeps until the next task.
constexpr auto kWatchdogPoll = std::chrono::milliseconds(1);
constexpr auto kQuietSpell = std::chrono::milliseconds(100);

// Set on the pool's own threads, to their place in the pool.
thread_local int poolWorkerIndex = -1;

void RunIgnoringFailure(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
  }
}

class ConversionPool {
 public:
  ConversionPool() {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    errands_.resize(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this, i] { RunWorker(static_cast<int>(i)); });
    watchdog_ = std::thread([this] { RunWatchdog(); });
  }
  ~ConversionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    watchdogWake_.notify_all();
    workAvailable_.notify_all();
    watchdog_.join();
    for (auto& thread : workers_) thread.join();
  }

  void Post(std::shared_ptr<detail::ConversionTaskState> state) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      lastPost_ = state->posted;
      fresh_.push_back(std::move(state));
      wake = watchdogAsleep_;
    }
    if (wake) watchdogWake_.notify_one();
  }

  void RunOnEveryWorker(const std::function<void()>& work) {
    const int self = poolWorkerIndex;
    std::size_t remaining = workers_.size() - (self >= 0 ? 1 : 0);  // guarded by mutex_
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < static_cast<int>(errands_.size()); ++i) {
        if (i == self) continue;
        errands_[i].push_back([this, &work, &remaining] {
          RunIgnoringFailure(work);
          std::lock_guard lock(mutex_);
          if (--remaining == 0) errandsDone_.notify_all();
        });
      }
    }
    workAvailable_.notify_all();
    errandsDone_.notify_all();  // a pool thread waiting for its own broadcast has an errand now
    if (self >= 0) RunIgnoringFailure(work);

    std::unique_lock lock(mutex_);
    while (remaining > 0) {
      // A pool thread that waits here still runs the errands given to it, or
      // two of them broadcasting at once would wait for each other.
      if (self >= 0 && !errands_[self].empty()) {
        auto errand = std::move(errands_[self].front());
        errands_[self].pop_front();
        lock.unlock();
        errand();
        lock.lock();
        continue;
      }
      errandsDone_.wait(lock);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Hands the tasks that outlived their head start to the workers and forgets
  // those that their callers have run.
  void RunWatchdog() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      std::erase_if(fresh_, [](const auto& state) { return state->claimed.load(std::memory_order_relaxed); });
      while (!fresh_.empty() && now >= fresh_.front()->posted + kWaiterHeadStart) {
        due_.push_back(std::move(fresh_.front()));
        fresh_.pop_front();
        workAvailable_.notify_one();
      }
      if (!fresh_.empty()) {
        watchdogWake_.wait_until(lock, fresh_.front()->posted + kWaiterHeadStart);
      } else if (now - lastPost_ < kQuietSpell) {
        watchdogWake_.wait_for(lock, kWatchdogPoll);
      } else {
        watchdogAsleep_ = true;
        watchdogWake_.wait(lock, [this] { return stopping_ || !fresh_.empty(); });
        watchdogAsleep_ = false;
      }
    }
  }

  void RunWorker(int index) {
    poolWorkerIndex = index;
    auto& errands = errands_[index];
    for (;;) {
      std::shared_ptr<detail::ConversionTaskState> state;
      std::function<void()> errand;
      {
        std::unique_lock lock(mutex_);
        workAvailable_.wait(lock, [&] { return stopping_ || !due_.empty() || !errands.empty(); });
        if (!errands.empty()) {
          errand = std::move(errands.front());
          errands.pop_front();
        } else if (!due_.empty()) {
          state = std::move(due_.front());
          due_.pop_front();
        } else {
          return;
        }
      }
      if (errand) {
        errand();
      } else {
        state->RunIfUnclaimed();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable watchdogWake_;
  std::condition_variable workAvailable_;
  std::condition_variable errandsDone_;  // a broadcast ended, or a waiting pool thread got an errand
  std::deque<std::shared_ptr<detail::ConversionTaskState>> fresh_;  // within their head start
  std::deque<std::shared_ptr<detail::ConversionTaskState>> due_;    // for the workers
  std::vector<std::deque<std::function<void()>>> errands_;         // one queue per worker, for that worker alone
  Clock::time_point lastPost_{};
  bool watchdogAsleep_ = false;
  bool stopping_ = false;
  std::thread watchdog_;
  std::vector<std::thread> workers_;
};

ConversionPool& Pool() {
  static ConversionPool pool;
  return pool;
}

}  // namespace

void ConversionTask::Wait() const { state_->Wait(); }

bool ConversionTask::Succeeded() const { return Error() == nullptr; }

std::exception_ptr ConversionTask::Error() const {
  state_->Wait();
  return state_->error;
}

std::u16string ConversionTask::Get() const {
  state_->Wait();
  if (state_->error) std::rethrow_exception(state_->error);
  return state_->result;
}

ConversionTask RunConversion(std::function<std::u16string()> work) {
  auto state = std::make_shared<detail::ConversionTaskState>(std::move(work));
  Pool().Post(state);
  return ConversionTask(state);
}

void RunOnEveryPoolThread(const std::function<void()>& work) { Pool().RunOnEveryWorker(work); }

}  // namespace furigana
