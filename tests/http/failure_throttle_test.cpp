#include "http/failure_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace furigana::http {
namespace {

using namespace std::chrono_literals;

TEST(FailureThrottleTest, LogsTheFirstFailureThenACountAtMostOncePerInterval) {
  struct Event {
    std::chrono::milliseconds at;
    bool failure;            // else the moment the failures stop
    std::uint64_t reported;  // what a line logged then reports; 0: no line
  };
  const std::vector<Event> events = {
      {0ms, true, 1},        // the first, at once
      {100ms, true, 0},      // held back ...
      {200ms, true, 0},
      {300ms, false, 0},     // stopping within the interval logs nothing yet
      {59'999ms, true, 0},
      {60'000ms, true, 4},   // a minute after the last line: the three held back and this one
      {60'100ms, true, 0},
      {120'000ms, false, 1}, // stopping after the interval reports what was held back
      {120'001ms, false, 0}, // ... once
      {200'000ms, true, 1},  // a later run starts with a line of its own
  };
  FailureThrottle throttle(1min);
  const FailureThrottle::Clock::time_point start{};
  for (const Event& event : events) {
    SCOPED_TRACE(std::to_string(event.at.count()) + " ms");
    const auto now = start + event.at;
    EXPECT_EQ(event.failure ? throttle.Failed(now) : throttle.Due(now), event.reported);
  }
}

}  // namespace
}  // namespace furigana::http
