/*
 * Keeps a sliding window of reports and weighs its seconds per removal against the limit. The
 * window is shared by all calls without a lock, and neither time nor count may fall between them,
 * as the differences are unsigned.
 */
#include "driver/stop_rule.h"

#include <deque>

namespace {

struct sample {
  uint64_t us, count;
};

// Oldest first; trimmed to the shortest window that still qualifies.
std::deque<sample> samples;

}  // namespace

void stop_rule_reset() { samples.clear(); }

bool stop_rule_sample(uint64_t now_us, uint64_t count, uint32_t limit_seconds,
                      stop_verdict *verdict) {
  samples.push_back({now_us, count});
  const uint64_t span_us = (uint64_t)limit_seconds * stop_rule_window * 1000000;
  const auto qualifies = [&](const sample &from) { return now_us - from.us >= span_us; };
  while (samples.size() > stop_rule_window + 1 && qualifies(samples[1])) samples.pop_front();
  const sample &from = samples.front();
  if (samples.size() < stop_rule_window + 1 || !qualifies(from)) return false;
  const double seconds = (double)(now_us - from.us) / 1e6;
  const uint64_t removed = count - from.count;
  // With limit 60, 3 removals in 240 seconds fire (240 > 180), 4 do not.
  if (seconds <= (double)limit_seconds * (double)(removed > 0 ? removed : 1)) return false;
  verdict->seconds = seconds;
  verdict->count = removed;
  return true;
}
