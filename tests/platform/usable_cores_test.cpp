#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "platform/usable_cores.h"

namespace furigana {
namespace {

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// A thread of its own takes the narrower affinity, so the test's other
// threads keep theirs.
std::size_t UsableCoresOn(const std::vector<int>& cpus) {
  std::size_t counted = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    counted = UsableCores();
  }).join();
  return counted;
}

// Under taskset or a container's CPU set the process has fewer cores than
// the machine, and a thread per machine core would only take turns.
TEST(UsableCoresTest, FollowsTheAffinityNotTheMachine) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCores(), allowed.size());
  EXPECT_EQ(UsableCoresOn({allowed.front()}), 1u);
  if (allowed.size() >= 2) {
    EXPECT_EQ(UsableCoresOn({allowed[0], allowed[1]}), 2u);
  }
}

}  // namespace
}  // namespace furigana
