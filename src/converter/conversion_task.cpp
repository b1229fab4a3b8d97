#include "converter/conversion_task.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

namespace furigana {
namespace detail {

struct ConversionTaskState {
  explicit ConversionTaskState(std::function<std::u16string()> work) : work(std::move(work)) {}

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
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::u16string result;
  std::exception_ptr error;
};

}  // namespace detail

namespace {

class ConversionPool {
 public:
  ConversionPool() {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { RunWorker(); });
  }
  ~ConversionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void Post(std::shared_ptr<detail::ConversionTaskState> state) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(state));
    }
    available_.notify_one();
  }

 private:
  void RunWorker() {
    for (;;) {
      std::shared_ptr<detail::ConversionTaskState> state;
      {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        state = std::move(queue_.front());
        queue_.pop_front();
      }
      state->RunIfUnclaimed();
    }
  }

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::shared_ptr<detail::ConversionTaskState>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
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

}  // namespace furigana
