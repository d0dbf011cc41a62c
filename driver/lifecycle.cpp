#include "driver/lifecycle.h"

#include <csignal>
#include <cmath>
#include <cstdio>

#include <atomic>
#include <cinttypes>
#include <ctime>
#include <mutex>
#include <thread>

#include "driver/checkpoint.h"
#include "driver/driver.h"
#include "driver/host.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "driver/state.h"
#include "driver/variant.h"
#include "driver/workers.h"
#include "search/search.h"
#include "sieve/generator.h"
#include "sieve/sieve.h"

namespace {

// One flag per signal, because stop_requested alone would not tell raise_seen_signals which one to
// raise again.
std::atomic<bool> sigint_seen{false};
std::atomic<bool> sigterm_seen{false};
struct sigaction saved_sigint, saved_sigterm;

void on_signal(int signal_number) {
  if (signal_number == SIGINT) sigint_seen = true;
  else if (signal_number == SIGTERM) sigterm_seen = true;
  else return;
  stop_patient = false;
  stop_requested = true;
}

void install_handler(int signal_number, struct sigaction *saved) {
  // Zeroed flags leave out SA_RESTART, so a blocking system call that a signal interrupts can
  // return with EINTR instead of resuming.
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, saved);
  // A signal the parent process had set to be ignored, as nohup or a background shell may do,
  // stays ignored.
  if (saved->sa_handler == SIG_IGN) sigaction(signal_number, saved, nullptr);
}

void restore_handler(int signal_number, const struct sigaction *saved) {
  if (saved->sa_handler != SIG_IGN) sigaction(signal_number, saved, nullptr);
}

// A grid task keeps the priority the client started it with (idle for a
// processor app version): on Linux a nice value is the worker's own, so
// raising it would outrank the volunteer's work.
uint32_t process_priority() { return variant_grid ? 0 : settings.priority; }

// A grid task killed before its finish call resumes from the final
// checkpoint and is done at once; the client's slot cleaning removes it.
bool keep_final_checkpoint() { return host_under_client(); }

}  // namespace

void settle_settings() {
  // The stop rule samples at the reports.
  if (settings.stop_rate != 0 && settings.report_interval == 0) {
    fprintf(stderr, "%s--stop-rate needs progress reports: -r 0 turns them off\n", msg_prefix);
    option_error_exit();
  }
  if (settings.pmin < 3) settings.pmin = 3;
  if (settings.pmin >= settings.pmax) {
    if (settings.pmax == 0 && settings.pmin < 4611686017427387904ull) {
      fprintf(stderr, "%spmax not specified, using default pmax = pmin + 1e9\n", msg_prefix);
      settings.pmax = settings.pmin + 1000000000;
    } else {
      fprintf(stderr, "%sOption out of range: pmax must be greater than pmin\n", msg_prefix);
      option_error_exit();
    }
  }
  if (settings.checkpoint_suffix == nullptr) settings.checkpoint_suffix = "";
  make_checkpoint_name();
  run.checkpoint_interval_us = (uint64_t)settings.checkpoint_interval * 1000000;
  run.report_interval_us = (uint64_t)settings.report_interval * 1000000;
  if (settings.blocksize / settings.chunksize < (uint32_t)settings.nthreads)
    settings.chunksize = settings.blocksize / settings.nthreads;
  set_process_priority(process_priority());
  if ((uint64_t)settings.qmax * settings.qmax > settings.pmax)
    settings.qmax = (uint32_t)sqrt((double)settings.pmax);
}

void install_signal_handlers() {
  install_handler(SIGINT, &saved_sigint);
  install_handler(SIGTERM, &saved_sigterm);
}

void restore_signal_handlers() {
  restore_handler(SIGINT, &saved_sigint);
  restore_handler(SIGTERM, &saved_sigterm);
}

void raise_seen_signals() {
  if ((sigint_seen || sigterm_seen) && before_exit != nullptr) before_exit();
  fflush(stdout);
  fflush(stderr);
  if (sigint_seen) raise(SIGINT);
  if (sigterm_seen) raise(SIGTERM);
}

// The rates use the distance from run.start_p, so a resumed run counts only its own work.
// Processor time covers all threads, so utilization can pass 1: 8 s of processor time in 4 s of
// sieving prints 2.00.
void print_summary(uint64_t p) {
  uint64_t end_us = wall_clock_us(), end_cpu_us = process_cpu_us();
  double init = (double)(run.sieve_start_us - run.program_start_us) / 1e6;
  double sieve = (double)(end_us - run.sieve_start_us) / 1e6;
  double cpu_init = (double)run.sieve_start_cpu_us / 1e6;
  double cpu_sieve = (double)(end_cpu_us - run.sieve_start_cpu_us) / 1e6;
  double width = (double)(p - run.start_p);
  fprintf(stderr, "%sElapsed time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n", msg_prefix,
          (double)(end_us - run.program_start_us) / 1e6, init, sieve, width / sieve);
  fprintf(stderr, "%sProcessor time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          msg_prefix, (double)end_cpu_us / 1e6, cpu_init, cpu_sieve, width / cpu_sieve);
  fprintf(stderr, "%sAverage processor utilization: %.2f (init), %.2f (sieve)\n", msg_prefix,
          cpu_init / init, cpu_sieve / sieve);
  search_report_rate((double)(end_us - run.program_start_us) / 1e6, sieve);
}

void open_range() {
  prime_table_init(0);
  search_init();
  // The table the generator needs, made while the devices are checked: as
  // for pmin, which needs as much as any resumed range or more.
  std::thread table([] {
    generator_supply_table(settings.pmin, settings.pmax, settings.qmax, settings.blocksize,
                           settings.chunksize, settings.blocks);
  });
  search_check_devices();
  table.join();
  // After the factors file's lock: a second run on the same files is told
  // of the factors file first.
  lock_checkpoint();
  fprintf(stderr, "%sSieve started: %" PRIu64 " <= p < %" PRIu64 "\n", msg_prefix, settings.pmin,
          settings.pmax);
  run.start_p = read_checkpoint() | 1;
  search_start_at(run.start_p);
  generator = generator_create(run.start_p, settings.pmax, settings.qmax, settings.blocksize,
                               settings.chunksize, settings.blocks);
  install_signal_handlers();
  run.sieve_start_time = time(nullptr);
  run.sieve_start_us = wall_clock_us();
  run.sieve_start_cpu_us = process_cpu_us();
}

namespace {

// Unless every prime handed out was tested and its factors saved, the run
// only got as far as its last checkpoint.
uint64_t final_checkpoint(bool failed) {
  uint64_t position = run.last_checkpoint_p;
  if (any_untested()) {
    fprintf(stderr, "\n%sBatches still on the device were given up: the run resumes from p=%" PRIu64,
            msg_prefix, position);
  } else if (!failed) {
    uint64_t reached;
    {
      std::lock_guard<std::mutex> lock(generator->state_lock);
      reached = generator_position(generator);
    }
    if (write_checkpoint(reached) != checkpoint_result::refused) position = reached;
  }
  return position;
}

}  // namespace

int close_range(bool failed, void (*at_end)(uint64_t position)) {
  const bool untested = any_untested();
  const uint64_t position = final_checkpoint(failed);
  report_sieve_end(position);
  at_end(position);
  const int search_status = search_fini(position);
  generator_destroy(generator);
  prime_table_free();
  if (!failed && !untested) {
    uint64_t count, sum;
    tally_totals(&count, &sum);
    fprintf(stderr, "%scount=%" PRIu64 ",sum=0x%016" PRIx64 "\n", msg_prefix, count, sum);
  }
  print_summary(position);
  raise_seen_signals();
  return failed ? 1 : search_status;
}

// A position short of pmax leaves the checkpoint file in place for a later run to resume from.
void report_sieve_end(uint64_t position) {
  if (position >= settings.pmax) {
    fprintf(stderr, "\n%sSieve complete: %" PRIu64 " <= p < %" PRIu64 "\n", msg_prefix,
            settings.pmin, settings.pmax);
    if (!keep_final_checkpoint()) delete_checkpoint();
  } else {
    fprintf(stderr, "\n%sSieve incomplete: %" PRIu64 " <= p < %" PRIu64 "\n", msg_prefix,
            settings.pmin, position);
  }
}
