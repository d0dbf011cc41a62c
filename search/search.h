// The hooks through which the driver reaches the search application.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

// Main thread, option phase. Result: 0 accepted, -1 invalid, -2 out of range.
// A non-null source (the configuration file) means the argument text lives
// in a buffer that will be reused.
int search_parse_option(int code, const char *argument, const char *source);
void search_help();
// The codes of the application's long options without a short form.
constexpr int unfactored_code = 257, audit_code = 258;
constexpr int selftest_code = 259, against_code = 260;
// The device options without a short form.
constexpr int platform_code = 264, list_devices_code = 265;
// Main thread, after every option was read (a checker run ends here).
void search_options_done();

// Main thread, after the options and before the checkpoint is read.
void search_init();
// Main thread, after search_init: the self-test of every worker's device; a
// device that fails it ends the process.
void search_check_devices();

// Checkpoint line of the application: 1 accepted, 0 rejected. p is the
// position of the driver's line, which may lie past pmax.
int search_read_checkpoint(FILE *stream, uint64_t p);
// False when the checkpoint must not be written: some factor line counted
// so far is not safely in the factors file. p is the driver's position.
bool search_write_checkpoint(FILE *stream, uint64_t p);
// The checkpoint accepted by search_read_checkpoint is not used after all.
void search_forget_checkpoint();
// The run starts at p (pmin, or where its checkpoint left off): whatever an
// earlier run of the range wrote from p on is not written again.
void search_start_at(uint64_t p);

// After the driver's closing summary: the factors and terms removed per
// unit of time, for the seconds since start-up and those of sieving.
void search_report_rate(double elapsed_seconds, double sieve_seconds);

// Main thread, while the workers run: what this run has removed so far.
// removed counts the listed terms with an input file, else the factors.
struct search_counts {
  uint64_t factors = 0;
  uint64_t removed = 0;
  bool terms = false;
};
search_counts search_progress_counts();

// The status the process must end with: 0, or nonzero when factors were lost.
// p_reached is the position of the last checkpoint; when it covers the
// range, a grid task's temporary factors file takes its resolved name.
int search_fini(uint64_t p_reached);

// Worker threads. search_thread_init returns the batch size, 0 for none.
uint32_t search_thread_init(int thread);
void search_thread_batch(int thread, uint64_t *batch, uint64_t *previous_batch, uint32_t size);
// Where the worker writes its next batch (of the size search_thread_init
// gave), so that search_thread_batch need not copy it; null: the worker's
// own array. Asked again after every batch and flush.
uint64_t *search_thread_batch_array(int thread);
// True when every prime taken has been tested; false when a stop gave up
// batches still on the device (no checkpoint may then cover them).
bool search_thread_flush(uint32_t count, uint64_t *batch, int thread, uint64_t *previous_batch,
                         uint32_t size);
void search_thread_fini(int thread);

// Where the workers' time goes, summed over all workers (microseconds).
struct batch_timing {
  std::atomic<uint64_t> prepare_us{0};  // starting residues on the processor
  std::atomic<uint64_t> launch_us{0};   // writes to the device and queueing
  std::atomic<uint64_t> wait_us{0};     // waiting for the device's flags
  std::atomic<uint64_t> decode_us{0};   // re-deriving flagged candidates
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> device_starts{0};  // batches whose starting residues start_ns computed
};
extern batch_timing timing;
