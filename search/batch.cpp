// A worker's batches: starting residues (on the processor, or by start_ns on
// a CPU device and on a GPU that has caught up),
// the device launch, and the decoding of the flags of the batches launched
// before, while the device already has the new one queued behind them.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "driver/platform.h"
#include "driver/variant.h"
#include "gpu/gpu.h"
#include "gpu/montgomery.h"
#include "search/decode.h"
#include "search/decode_pool.h"
#include "search/params.h"
#include "search/search.h"

namespace {

// A batch launched and not decoded yet.
struct pending_batch {
  uint64_t *primes = nullptr;  // the host array its set was sent from
  uint32_t count = 0;  // real primes (the rest is padding)
};

struct worker_slot {
  // The oldest batch's flags, read in place in its set until it is decoded.
  const uint32_t *flag_words = nullptr;
  uint32_t flag_count = 0;
  pending_batch pending[buffer_sets];  // in launch order from pending_first
  int pending_first = 0;
  int pending_count = 0;
  uint64_t pending_stamp = 0;   // nonzero while a batch is on the device
  bool abandoned = false;       // a stop gave up a batch still on the device
  std::vector<uint32_t> flagged;  // the decode's scratch, kept from batch to batch
  std::vector<factor_lines> held;
  std::vector<uint64_t> discarded;  // batches after one given up go here
  device_state state;
};

std::vector<worker_slot> slots;

// Adds the time since the last call to a counter.
struct stopwatch {
  uint64_t last = wall_clock_us();
  void add_to(std::atomic<uint64_t> &counter) {
    uint64_t now = wall_clock_us();
    counter.fetch_add(now - last, std::memory_order_relaxed);
    last = now;
  }
};

template <typename T>
T *allocate(uint32_t count) {
  T *memory = (T *)calloc(count, sizeof(T));
  if (memory == nullptr) die_errno("malloc");
  return memory;
}

}  // namespace

batch_timing timing;

namespace {

// Flagged subsections without a candidate, from every worker and helper.
std::atomic<uint64_t> computation_errors{0};

}  // namespace

// Re-derives the candidates of p whose exponent lies in this subsection:
// [s, e) in the Proth search, (s, e] in the twin search. The flags of the
// device mean exactly that, so a candidate in the overlap of two flagged
// subsections is reported once.
void decode_subsection(uint64_t p, uint32_t s, uint32_t e, factor_lines *held) {
  const uint64_t ns = -invmod2pow_ul(p);
  const ladder_start ladder = ladder_for(s);
  uint64_t u = invpowmod_REDClr(p, ns, ladder.bbits, ladder.r0, s);  // 2^-s mod p
  const bool twin = params.twin;
  if (!twin && params.search_sign > 0) u = p - u;
  const uint32_t nstep = launch.nstep;
  uint32_t found = 0;
  uint64_t m = s;
  do {
    // Twin search: the even one of u and p-u; from u, p | k*2^n-1.
    uint64_t t = (!twin || (u & 1) == 0) ? u : p - u;
    const int c = twin ? (t == u ? -1 : 1) : params.search_sign;
    const uint32_t o = (uint32_t)__builtin_ctzll(t);
    const uint64_t k = t >> o, n = m + o;
    const bool in_step = twin ? o <= nstep : o < nstep;
    const bool owned = twin ? (n > s && n <= e) : (n >= s && n < e);
    if (k >= params.kmin && k <= params.kmax && in_step && owned) {
      if (held == nullptr)
        check_candidate((uint32_t)n, p, k, c);
      else if (candidate_passes((uint32_t)n, k, c))
        held->push_back({p, k, (uint32_t)n, c});
      found++;
    }
    u = shiftmod_REDC(u, p, u * ns, nstep);
    m += nstep;
  } while (m < e);
  if (found == 0) {
    computation_errors.fetch_add(1, std::memory_order_relaxed);
    fprintf(stderr,
            "%sComputation Error: no candidates found for p=%" PRIu64 " between %u and %u.\n",
            msg_prefix, p, s, e);
    // A grid task must not report a result the device may have got wrong.
    if (variant_grid) exit_process(-117);
  }
}

uint64_t computation_error_count() { return computation_errors.load(); }

// The run goes on past a miscomputing device, but must not end as a sound
// one: its factors may be incomplete.
int computation_error_report() {
  const uint64_t errors = computation_error_count();
  if (errors == 0) return 0;
  fprintf(stderr,
          "%s%" PRIu64 " Computation Error%s: the device flagged primes without a candidate; "
          "factors may be missing\n",
          msg_prefix, errors, errors == 1 ? "" : "s");
  return -117;
}

namespace {

void decode_prime(uint64_t p, uint32_t flags, factor_lines *held) {
  const uint32_t *starts = launch.n_subsection_start;
  for (int j = 0; j < 8 && flags != 0; j++)
    if (flags >> j & 1) decode_subsection(p, starts[j + 1], starts[j], held);
}

// The flagged primes of a batch, cut into pieces that the decode pool shares
// out; each piece keeps its lines until the worker reports them.
struct pool_decode {
  const uint64_t *primes;
  const uint32_t *flag_words;
  const uint32_t *flagged;  // positions in the batch
  uint32_t flagged_count, per_piece;
  factor_lines *held;       // one per piece
};

void decode_piece(void *context, uint32_t piece) {
  const pool_decode &d = *(const pool_decode *)context;
  const uint32_t end = std::min(d.flagged_count, (piece + 1) * d.per_piece);
  for (uint32_t f = piece * d.per_piece; f < end; f++) {
    const uint32_t i = d.flagged[f];
    decode_prime(d.primes[i], d.flag_words[i] & 0xff, &d.held[piece]);
  }
}

// Fewer flagged primes than this per piece cost more to share than to decode.
constexpr uint32_t least_per_piece = 8;

// A flagged prime costs its ladder (about 60 steps' worth) and the steps of
// its longest subsection; a batch whose decode takes less than a few
// hundred microseconds is done sooner alone than by waking the helpers,
// which on a loaded machine come late (at one n: 40 primes a batch).
bool worth_sharing(uint32_t flagged) {
  const uint32_t *starts = launch.n_subsection_start;
  uint64_t longest = 0;
  for (int j = 0; j < 8; j++)
    if (starts[j] > starts[j + 1]) longest = std::max<uint64_t>(longest, starts[j] - starts[j + 1]);
  const uint64_t steps = longest / launch.nstep + 1;
  return (uint64_t)flagged * (60 + steps) >= 40000;
}

// The positions of the flagged primes among flag words [from, to), added to
// flagged. Flags are rare: groups of words without one are passed over at
// the speed of a vector OR.
void find_flagged(const uint32_t *flag_words, uint32_t from, uint32_t to,
                  std::vector<uint32_t> &flagged) {
  constexpr uint32_t group = 32;
  uint32_t i = from;
  for (; i + group <= to; i += group) {
    uint32_t any = 0;
    for (uint32_t k = 0; k < group; k++) any |= flag_words[i + k];
    if ((any & 0xff) == 0) continue;
    for (uint32_t k = i; k < i + group; k++)
      if ((flag_words[k] & 0xff) != 0) flagged.push_back(k);
  }
  for (; i < to; i++)
    if ((flag_words[i] & 0xff) != 0) flagged.push_back(i);
}

// The flagged positions among the first count of a batch's launched primes.
// Where the device says which groups hold a flag, only those are read: the
// whole of the flags is a pass over memory that one thread pays for alone.
void scan_flags(const uint32_t *flag_words, uint32_t launched, uint32_t count,
                std::vector<uint32_t> &flagged) {
  flagged.clear();
  const uint32_t group = gpu_flag_group();
  if (group == 0) {
    find_flagged(flag_words, 0, count, flagged);
    return;
  }
  const uint32_t *groups = flag_words + launched;
  for (uint32_t g = 0; g < launched / group; g++)
    if (groups[g] != 0)
      find_flagged(flag_words, g * group, std::min(count, (g + 1) * group), flagged);
}

// The lines come out in batch order, as the worker alone would report them,
// so that the factors file does not depend on the helpers' timing.
void decode_batch(worker_slot &slot, const pending_batch &batch) {
  const uint32_t helpers = decode_pool_threads();
  scan_flags(slot.flag_words, slot.flag_count, std::min(batch.count, slot.flag_count),
             slot.flagged);
  const uint32_t flagged = (uint32_t)slot.flagged.size();
  if (helpers == 0 || flagged < 2 * least_per_piece || !worth_sharing(flagged)) {
    for (uint32_t i : slot.flagged)
      decode_prime(batch.primes[i], slot.flag_words[i] & 0xff, nullptr);
    return;
  }
  // A few pieces per thread even out primes that take longer than others.
  const uint32_t most_pieces = 4 * (helpers + 1);
  const uint32_t per_piece =
      std::max(least_per_piece, (flagged + most_pieces - 1) / most_pieces);
  const uint32_t pieces = (flagged + per_piece - 1) / per_piece;
  if (slot.held.size() < pieces) slot.held.resize(pieces);
  for (uint32_t i = 0; i < pieces; i++) slot.held[i].clear();
  pool_decode d = {batch.primes, slot.flag_words, slot.flagged.data(), flagged, per_piece,
                   slot.held.data()};
  decode_pool_run(decode_piece, &d, pieces);
  for (uint32_t i = 0; i < pieces; i++)
    for (const factor_line &f : slot.held[i]) report_factor(f.p, f.k, f.n, f.c);
}

// The starting residues at D_NMIN, as start_ns would compute them.
void prepare_batch(const batch_arrays &arrays, uint32_t size) {
  const uint64_t *batch = arrays.primes;
  const bool negate = !params.twin && params.search_sign > 0;
  for (uint32_t i = 0; i < size; i++) {
    const uint64_t p = batch[i], ns = -invmod2pow_ul(p);
    const uint64_t r = invpowmod_REDClr(p, ns, (int)launch.bbits, launch.r0, launch.d_nmin);
    arrays.inverses[i] = ns;
    arrays.starts[i] = negate ? p - r : r;
  }
}

// A stop that the device cannot follow in time gives up the batch on it.
bool read_flags(worker_slot &slot) {
  if (gpu_take_flags(&slot.state, &slot.flag_words, &slot.flag_count, stop_overdue) == 0)
    return true;
  slot.abandoned = true;
  return false;
}

// Waits for the oldest batch on the device and decodes it; the decode's
// time is the worker's, its wait for the helpers' pieces included.
bool retire_oldest(worker_slot &slot, stopwatch &clock) {
  if (!read_flags(slot)) return false;
  clock.add_to(timing.wait_us);
  decode_batch(slot, slot.pending[slot.pending_first]);
  clock.add_to(timing.decode_us);
  slot.pending_first = (slot.pending_first + 1) % buffer_sets;
  if (--slot.pending_count == 0) slot.pending_stamp = 0;
  return true;
}

// Under the GPU rules the device also computes a batch's starting residues
// when it has caught up with the worker (nothing left on it, or the oldest
// batch done): the worker would hold it up. A device that is behind gets
// them from the worker, which has time to spare.
bool device_is_ahead(worker_slot &slot) {
  return !launch.cpu_schedule && (slot.pending_count == 0 || gpu_flags_ready(&slot.state));
}

// Queues a batch whose first count entries are real primes behind the ones
// on the device, then decodes those that are done, waiting only when the
// device has as many batches as it should keep ahead: the device goes from batch to batch without
// waiting for the processor, and the processor waits once per batch at most.
void run_batch(int thread, const uint64_t *batch, uint32_t count) {
  worker_slot &slot = slots[thread];
  if (slot.abandoned) return;
  stopwatch clock;
  const uint32_t launched = gpu_launch_size(&slot.state, count);
  // The arrays the device is sent from keep the batch's primes for the
  // decode; the worker has usually filled them in place.
  const batch_arrays arrays = gpu_next_arrays(&slot.state);
  if (arrays.primes != batch) memcpy(arrays.primes, batch, launched * sizeof(uint64_t));
  const bool device_starts = gpu_device_computes_starts(&slot.state) || device_is_ahead(slot);
  if (!device_starts) prepare_batch(arrays, launched);
  clock.add_to(timing.prepare_us);
  gpu_launch_batch(&slot.state, arrays.primes, launched, device_starts ? nullptr : arrays.starts,
                   device_starts ? nullptr : arrays.inverses);
  clock.add_to(timing.launch_us);
  pending_batch &added = slot.pending[(slot.pending_first + slot.pending_count) % buffer_sets];
  added.primes = arrays.primes;
  added.count = count;
  slot.pending_count++;
  slot.pending_stamp = clock.last | 1;
  timing.batches.fetch_add(1, std::memory_order_relaxed);
  if (device_starts) timing.device_starts.fetch_add(1, std::memory_order_relaxed);
  clock = stopwatch();
  while (slot.pending_count > 0 && (slot.pending_count >= gpu_batches_ahead(&slot.state) ||
                                    gpu_flags_ready(&slot.state)))
    if (!retire_oldest(slot, clock)) return;
}

}  // namespace

// The decode helpers live as long as the slots they serve.
void search_slots_init(int workers) {
  slots = std::vector<worker_slot>(workers);
  decode_pool_start(decode_threads_option >= 0 ? (uint32_t)decode_threads_option
                                               : decode_pool_default(workers));
}

void search_slots_free() {
  decode_pool_stop();
  // A batch given up may still complete and signal its slot: the slots of a
  // run that gave one up stay until the process ends.
  for (const worker_slot &slot : slots)
    if (slot.abandoned) return;
  slots.clear();
}

int worker_device(int thread) { return params.device >= 0 ? params.device : thread; }

uint32_t search_thread_init(int thread) {
  worker_slot &slot = slots[thread];
  const uint32_t size = gpu_thread_setup(worker_device(thread), &slot.state);
  return size;
}

// previous_batch is not needed: the slot keeps the primes of the batches
// on the device.
void search_thread_batch(int thread, uint64_t *batch, uint64_t *, uint32_t size) {
  run_batch(thread, batch, size);
}

// The set the next batch goes to is not on the device: run_batch retires
// batches until a set is free. After a batch given up (one may still be on
// the device in every set) the worker's primes go nowhere.
uint64_t *search_thread_batch_array(int thread) {
  worker_slot &slot = slots[thread];
  if (!slot.abandoned) return gpu_next_arrays(&slot.state).primes;
  slot.discarded.resize(slot.state.cthread_count);
  return slot.discarded.data();
}

bool search_thread_flush(uint32_t count, uint64_t *batch, int thread, uint64_t *, uint32_t size) {
  worker_slot &slot = slots[thread];
  if (count > 0 && !slot.abandoned) {
    // The pad is an odd multiple of 3; it is never decoded.
    uint64_t pad = batch[count - 1];
    while (pad % 3 != 0) pad += 2;
    for (uint32_t i = count; i < size; i++) batch[i] = pad;
    run_batch(thread, batch, count);
  }
  stopwatch clock;
  while (slot.pending_count > 0 && !slot.abandoned)
    if (!retire_oldest(slot, clock)) return false;
  return !slot.abandoned;
}

// A device still busy with an abandoned batch is left to the end of the
// process: releasing it would wait for the batch.
void search_thread_fini(int thread) {
  if (!slots[thread].abandoned) gpu_release_all(&slots[thread].state);
}
