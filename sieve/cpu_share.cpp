#include "sieve/cpu_share.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>

namespace {

uint32_t allotted = 0;
uint32_t device_tokens = 0;  // a batch's, while it is on the device
std::atomic<bool> sharing{false};
std::counting_semaphore<1024> tokens{0};
// A batch's several tokens are taken by one thread at a time: two takers
// holding part of them each could wait for each other.
std::mutex device_taking;
thread_local bool holding = false;

}  // namespace

void cpu_share_allot(uint32_t processors) { allotted = std::min<uint32_t>(processors, 1024); }

void cpu_share_device(bool on_processor, uint32_t threads) {
  if (allotted == 0 || !on_processor || sharing.load()) return;
  // With two processors or more, one is left to the sieve and the worker
  // while the device runs: counted as all of them, the device would run
  // alone, and the sieve and the worker alone in turn.
  device_tokens = std::clamp<uint32_t>(threads, 1, std::max<uint32_t>(allotted - 1, 1));
  tokens.release(allotted);
  sharing.store(true);
}

void cpu_share_hold() {
  if (holding || !sharing.load(std::memory_order_relaxed)) return;
  tokens.acquire();
  holding = true;
}

void cpu_share_release() {
  if (!holding) return;
  holding = false;
  tokens.release();
}

bool cpu_share_pause() {
  const bool held = holding;
  cpu_share_release();
  return held;
}

void cpu_share_resume(bool held) {
  if (held) cpu_share_hold();
}

// The caller's own token is given up first: with one processor the device
// takes it.
bool cpu_share_device_take() {
  const bool held = cpu_share_pause();
  if (!sharing.load(std::memory_order_relaxed)) return held;
  std::lock_guard<std::mutex> one_taker(device_taking);
  for (uint32_t i = 0; i < device_tokens; i++) tokens.acquire();
  return held;
}

void cpu_share_device_done() {
  if (sharing.load(std::memory_order_relaxed)) tokens.release(device_tokens);
}
