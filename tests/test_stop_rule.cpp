// The stop rule of --stop-rate on report sequences worked out by hand.
#include <gtest/gtest.h>

#include <functional>

#include "driver/stop_rule.h"

namespace {

struct stop_case {
  const char *name;
  uint32_t limit;                           // seconds per removal
  uint64_t every;                           // seconds between reports
  std::function<uint64_t(uint64_t)> count;  // removed by second t
  int64_t stop_at;                          // the second it stops, -1: never (to 2000)
  double seconds;                           // its window
  uint64_t removed;
};

TEST(StopRule, ReportSequences) {
  const stop_case cases[] = {
      {"nothing removed: four intervals and four times the limit", 10, 10,
       [](uint64_t) { return 0; }, 40, 40, 0},
      {"exactly the limit is not above it", 10, 10, [](uint64_t t) { return t / 10; }, -1, 0, 0},
      {"twice the limit", 10, 10, [](uint64_t t) { return t / 20; }, 40, 40, 2},
      {"short reports wait for four times the limit", 10, 1, [](uint64_t) { return 0; }, 40, 40,
       0},
      {"long reports wait for four of them", 10, 100, [](uint64_t) { return 0; }, 400, 400, 0},
      {"long reports, fast factors", 10, 100, [](uint64_t t) { return t / 2; }, -1, 0, 0},
      // A factor every 5 s up to 100 s, then none: the window [90, 130]
      // holds the last two.
      {"a drought after a burst", 10, 10,
       [](uint64_t t) { return t < 100 ? t / 5 : (uint64_t)20; }, 130, 40, 2},
  };
  for (const stop_case &c : cases) {
    stop_rule_reset();
    int64_t stopped = -1;
    stop_verdict v;
    for (uint64_t t = 0; t <= 2000 && stopped < 0; t += c.every) {
      // A clock that does not start at zero.
      if (stop_rule_sample(7000000 + t * 1000000, 1000 + c.count(t), c.limit, &v))
        stopped = (int64_t)t;
    }
    EXPECT_EQ(stopped, c.stop_at) << c.name;
    if (c.stop_at >= 0 && stopped == c.stop_at) {
      EXPECT_DOUBLE_EQ(v.seconds, c.seconds) << c.name;
      EXPECT_EQ(v.count, c.removed) << c.name;
    }
  }
}

}  // namespace
