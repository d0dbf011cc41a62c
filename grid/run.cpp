// The grid-client program's life: one worker on the main thread, the
// fraction done after every chunk that sent a batch, a checkpoint whenever
// the client asks for one, and every end through the library's finish.

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "driver/checkpoint.h"
#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "driver/state.h"
#include "driver/variant.h"
#include "driver/workers.h"
#include "gpu/gpu.h"
#include "gpu/selftest.h"
#include "grid/grid.h"
#include "search/search.h"
#include "sieve/cpu_share.h"
#include "sieve/generator.h"
#include "sieve/sieve.h"
#include "sieve/sieve_threads.h"

namespace {

int saved_argc;
char **saved_argv;

bool assigned_device(cl_platform_id *platform, cl_device_id *device) {
  void *p = nullptr, *d = nullptr;
  if (!grid_assigned_opencl(saved_argc, saved_argv, &p, &d)) return false;
  *platform = (cl_platform_id)p;
  *device = (cl_device_id)d;
  return true;
}

// The sieve takes no more processors than the client allots to the task.
void start_library(int argc, char **argv) {
  if (grid_init(settings.priority) != 0) {
    print_stderr("BOINC initialization failed!\n");
    exit_process(1);
  }
  saved_argc = argc;
  saved_argv = argv;
  gpu_assigned_device = assigned_device;
  // A device that fails its self-test gives the task back to the client.
  gpu_refuse_device = grid_retry_later;
  sieve_limit_processors(grid_processors_allotted());
  cpu_share_allot(grid_processors_allotted());
  grid_hold_cpu_runtime();
}

void start_up(int argc, char **argv) {
  run.program_start_us = wall_clock_us();
  print_banner(stdout);
  read_config_file();
  parse_command_line(argc, argv);
  start_library(argc, argv);
  settle_settings();
  open_range();
  generator->single_user = true;
  run.last_checkpoint_us = run.sieve_start_us;
  run.last_checkpoint_p = run.start_p;
  fflush(stdout);
}

struct grid_worker_state {
  uint32_t size = 0;
  worker_batch batch = {}, previous = {};
  uint32_t count = 0;
  worker_tallies tally;
  bool tested = true;  // once a batch is given up, no later flush makes up for it
};

void publish(const grid_worker_state &w) {
  run.worker_tally[0].count = w.tally.taken;
  run.worker_tally[0].sum = w.tally.taken_sum;
  run.worker_tally[0].untested = !w.tested;
}

// A stop does not wait for a token: a batch still on the device holds it.
void flush(grid_worker_state &w) {
  if (!stop_requested.load()) cpu_share_hold();
  w.tested = search_thread_flush(w.count, w.batch.primes, 0, w.previous.primes, w.size) && w.tested;
  cpu_share_release();
  w.count = 0;
  publish(w);
}

// Everything taken so far has been tested and written: the position is the
// exact resume point. The library holds off a quit until it is completed.
void report_progress(grid_worker_state &w) {
  const uint64_t position = generator_position(generator);
  grid_fraction_done((double)(position - settings.pmin) / (double)(settings.pmax - settings.pmin));
  if (!grid_time_to_checkpoint()) return;
  flush(w);
  if (w.tested && write_checkpoint(position) == checkpoint_result::written)
    run.last_checkpoint_p = position;
  run.last_checkpoint_us = wall_clock_us();
  grid_checkpoint_completed();
}

// True when the chunk filled at least one batch.
bool take_chunk(grid_worker_state &w, uint64_t start, const uint32_t *chunk) {
  const uint64_t taken_before = w.tally.taken;
  const uint32_t room = w.size - w.count;
  feed_chunk(0, start, chunk, generator->chunk_words, w.batch.primes, w.previous.primes, w.size,
             w.count, w.tally);
  return w.tally.taken - taken_before >= room;
}

void grid_worker() {
  fprintf(stderr, "%sThread %d starting\n", msg_prefix, 0);
  grid_worker_state w;
  w.size = search_thread_init(0);
  grid_leave_without_cleanup();
  if (w.size == 0) return;
  w.batch = allocate_batch(w.size);
  w.previous = allocate_batch(w.size);
  uint64_t start = 0;
  while (!stop_requested.load(std::memory_order_relaxed)) {
    const uint32_t *chunk;
    start = generator_get_chunk(generator, &chunk);
    if (start >= settings.pmax) break;
    cpu_share_hold();
    const bool sent = take_chunk(w, start, chunk);
    cpu_share_release();
    generator_release_chunk(generator, start);
    if (sent) report_progress(w);
  }
  flush(w);
  search_thread_fini(0);
  // A stop that came after the last chunk was handed out interrupted nothing.
  const bool completed =
      start >= settings.pmax || (w.tested && generator_position(generator) >= settings.pmax);
  fprintf(stderr, completed ? "\n%sThread %d completed" : "\n%sThread %d interrupted", msg_prefix,
          0);
  worker_finished.store(true);
  free(w.batch.memory);
  free(w.previous.memory);
}

// The client hears of the end before the final move and the finish call.
void report_complete(uint64_t position) {
  if (position >= settings.pmax) grid_report_complete();
}

[[noreturn]] void shut_down() {
  restore_signal_handlers();
  exit_process(close_range(false, report_complete));
}

}  // namespace

int driver_main(int argc, char **argv) {
  start_up(argc, argv);
  grid_worker();
  shut_down();
}
