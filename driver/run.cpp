// The standalone program's life: start-up, main loop, shutdown.
#include <algorithm>
#include <csignal>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "driver/checkpoint.h"
#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "driver/progress.h"
#include "driver/state.h"
#include "driver/stop_rule.h"
#include "driver/variant.h"
#include "driver/workers.h"
#include "search/search.h"
#include "sieve/generator.h"
#include "sieve/sieve.h"

namespace {

// The longest wait of the main loop when nothing is due; a worker's end
// wakes it at once.
constexpr uint64_t idle_wait_us = 3600000000ull;

// Workers advance the generator concurrently, so its position is read under its own lock.
uint64_t locked_position() {
  std::lock_guard<std::mutex> lock(generator->state_lock);
  return generator_position(generator);
}

// The window that made the stop rule end the run, and whether it counted
// terms; fired stays false otherwise.
struct {
  bool fired = false;
  bool terms = false;
  stop_verdict window;
} stop_rule;

// At each report once sieving has moved (the devices' set-up is no cost of
// a factor): ends the run as a stop would, without hurrying the devices.
void apply_stop_rule(uint64_t now, uint64_t position, const search_counts &found) {
  if (settings.stop_rate == 0 || position <= run.start_p || stop_requested) return;
  if (!stop_rule_sample(now, found.removed, settings.stop_rate, &stop_rule.window)) return;
  stop_rule.fired = true;
  stop_rule.terms = found.terms;
  stop_patient = true;
  stop_requested = true;
}

void report_stop_rule(uint64_t position) {
  if (!stop_rule.fired || position >= settings.pmax) return;
  const char *what = stop_rule.terms ? "removed term" : "factor";
  if (stop_rule.window.count == 0)
    fprintf(stderr, "%sStopped by --stop-rate=%u: no %s in the last %.0f sec.; p reached %" PRIu64 "\n",
            msg_prefix, settings.stop_rate, what, stop_rule.window.seconds, position);
  else
    fprintf(stderr,
            "%sStopped by --stop-rate=%u: %.1f sec. per %s over the last %.0f sec.; p reached %" PRIu64 "\n",
            msg_prefix, settings.stop_rate, stop_rule.window.seconds / (double)stop_rule.window.count,
            what, stop_rule.window.seconds, position);
}

// Brings every worker to a standstill between chunks, so that the position and the tallies
// describe the same set of tested primes. Each worker flushes its partial batch and publishes its
// tally before it releases paused_sem.
void take_checkpoint(uint64_t now) {
  pause_requested.store(true, std::memory_order_release);
  // One permit per worker is collected. A worker that ends also releases one, so this wait does
  // not hang on a thread that leaves its loop instead of pausing.
  for (int i = 0; i < settings.nthreads; i++) paused_sem.acquire();
  // A worker that gave up a batch on a stop leaves nothing sound to record.
  if (!any_untested()) {
    uint64_t position = locked_position();
    if (write_checkpoint(position) == checkpoint_result::written) run.last_checkpoint_p = position;
  }
  // The time advances even when nothing was written, so the next attempt waits a full interval;
  // last_checkpoint_p moves only on success.
  run.last_checkpoint_us = now;
  // Cleared before the workers are released; otherwise a resumed worker could still see the
  // request after its next chunk and pause again.
  pause_requested.store(false, std::memory_order_release);
  resume_sem.release(settings.nthreads);
}

void main_loop() {
  for (;;) {
    uint64_t now = wall_clock_us(), cpu = process_cpu_us();
    // -r 0: no progress lines (a line on every pass would flood the terminal).
    uint64_t deadline = now + idle_wait_us;
    if (settings.report_interval != 0) {
      uint64_t next_report = run.last_report_us + run.report_interval_us;
      if (now >= next_report) {
        uint64_t position = locked_position();
        const search_counts found = search_progress_counts();
        report_status(now, cpu, position, found);
        apply_stop_rule(now, position, found);
        run.last_report_us = now;
        run.last_report_cpu_us = cpu;
        run.last_report_p = position;
        next_report = now + run.report_interval_us;
      }
      deadline = std::min(deadline, next_report);
    }
    if (settings.checkpoint_interval != 0) {
      uint64_t next_checkpoint = run.last_checkpoint_us + run.checkpoint_interval_us;
      if (now >= next_checkpoint && !worker_finished) {
        take_checkpoint(now);
        next_checkpoint = now + run.checkpoint_interval_us;
      }
      deadline = std::min(deadline, next_checkpoint);
    }
    uint64_t timeout_ms = deadline > now ? (deadline - now + 999) / 1000 : 0;
    int ended = wait_any_worker(timeout_ms);
    if (ended >= 0) {
      if (worker_exit_status(ended) != 0) stop_requested = true;
      return;
    }
    if (stop_requested) return;
  }
}

// The first blocks are sieved while the workers set up their devices. The
// sieving threads inherit the priority the workers take from the thread
// that starts them; the workers take the chunks' lists.
void start_sieving() {
  std::thread starter([] {
    set_thread_priority(settings.priority);
    generator_start(generator, true);
  });
  starter.join();
}

void start_up(int argc, char **argv) {
  run.program_start_us = wall_clock_us();
  read_config_file();
  parse_command_line(argc, argv);
  settle_settings();
  open_range();
  start_sieving();
  fflush(console());
  start_workers(settings.nthreads);
  run.last_report_us = run.last_checkpoint_us = run.sieve_start_us;
  run.last_report_cpu_us = run.sieve_start_cpu_us;
  run.last_report_p = run.last_checkpoint_p = run.start_p;
}

// Returns true when a worker failed.
bool wait_for_workers() {
  fprintf(stderr, "\n%sWaiting for threads to exit", msg_prefix);
  int status[max_workers];
  join_workers(settings.nthreads, status);
  bool failed = false;
  for (int i = 0; i < settings.nthreads; i++) {
    if (status[i] != 0) {
      fprintf(stderr, "%sThread %d failed: %lX\n", msg_prefix, i, (unsigned long)status[i]);
      failed = true;
    }
  }
  return failed;
}

int shut_down() {
  restore_signal_handlers();
  const bool failed = wait_for_workers();
  return close_range(failed, report_stop_rule);
}

}  // namespace

int driver_main(int argc, char **argv) {
  start_up(argc, argv);
  // A stop during start-up skips the loop but not the shutdown, because the workers are already
  // running and must be joined.
  if (!stop_requested) main_loop();
  // A device may still be busy with a batch given up on a stop: leave
  // without the library's exit handlers, which would wait for it.
  exit_process(shut_down());
}
