#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace furigana::http {

// Decides which of a run of repeated failures to log: the first at once, then
// at most one line per interval, counting the failures held back since the
// last line, so that a failure that repeats every few milliseconds for hours
// cannot fill the log.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureThrottle(Clock::duration interval) : interval_(interval) {}

  // A failure at `now`. Gives the number of failures a line logged now reports
  // (this one and those held back before it), or 0 when it is held back.
  std::uint64_t Failed(Clock::time_point now) {
    ++heldBack_;
    return Release(now);
  }

  // The failures held back, when a line may be logged at `now` to report them;
  // 0 when there are none or the last line is too recent. For the moment the
  // failures stop, so that the last of them are not left unreported.
  std::uint64_t Due(Clock::time_point now) { return heldBack_ == 0 ? 0 : Release(now); }

 private:
  std::uint64_t Release(Clock::time_point now) {
    if (anyLine_ && now - lastLine_ < interval_) return 0;
    anyLine_ = true;
    lastLine_ = now;
    return std::exchange(heldBack_, 0);
  }

  Clock::duration interval_;
  bool anyLine_ = false;
  Clock::time_point lastLine_{};
  std::uint64_t heldBack_ = 0;
};

}  // namespace furigana::http
