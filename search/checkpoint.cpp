// The application's line of the checkpoint, and the end of the search.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "search/factors.h"
#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "search/search.h"
#if KESTREL_GRID
#include "grid/grid.h"
#endif

namespace {

// What a checkpoint must have searched to be resumed by this run.
struct search_form {
  uint64_t kmin, kmax;
  uint32_t modulus, modshift;
  char form[8];  // "+1", "-1" or "twin"
};

search_form this_form() {
  search_form f = {params.kmin, params.kmax, params.modulus, params.modshift, {}};
  strcpy(f.form, params.twin ? "twin" : params.search_sign > 0 ? "+1" : "-1");
  return f;
}

bool same_form(const search_form &a, const search_form &b) {
  return a.kmin == b.kmin && a.kmax == b.kmax && a.modulus == b.modulus &&
         a.modshift == b.modshift && strcmp(a.form, b.form) == 0;
}

void describe(char *out, size_t size, const search_form &f) {
  const char *sign = strcmp(f.form, "twin") == 0 ? "+/-1" : f.form;
  snprintf(out, size, "k*2^n%s with %" PRIu64 " <= k <= %" PRIu64 ", k == %u mod %u", sign, f.kmin,
           f.kmax, f.modshift, f.modulus);
}

// Lines written before these fields existed end after factor_count.
int read_form(FILE *stream, search_form *f) {
  int c = getc(stream);
  if (c != ',') {
    if (c != EOF) ungetc(c, stream);
    return 0;
  }
  int fields = fscanf(stream, "kmin=%" SCNu64 ",kmax=%" SCNu64 ",modulus=%u,modshift=%u,form=%4[^\n]",
                      &f->kmin, &f->kmax, &f->modulus, &f->modshift, f->form);
  return fields == 5 ? 1 : -1;
}

int reject(const char *message) {
  if (message != nullptr) print_stderr(message);
  output.factor_count = 0;
  return 0;
}

}  // namespace

// Every factor line the count includes is on disk before the checkpoint
// that holds the count exists; when that cannot be, there is no checkpoint.
bool search_write_checkpoint(FILE *stream) {
  if (!factors_file_sync()) return false;
  const search_form f = this_form();
  fprintf(stream,
          "nmin=%u,nmax=%u,factor_count=%u,kmin=%" PRIu64 ",kmax=%" PRIu64
          ",modulus=%u,modshift=%u,form=%s\n",
          params.nmin, params.nmax, output.factor_count, f.kmin, f.kmax, f.modulus, f.modshift,
          f.form);
  return true;
}

int search_read_checkpoint(FILE *stream) {
  uint32_t nmin, nmax, count;
  search_form f = {};
  int form = -1;
  if (fscanf(stream, "nmin=%u,nmax=%u,factor_count=%u", &nmin, &nmax, &count) == 3)
    form = read_form(stream, &f);
  if (form < 0) return reject("Failed to read checkpoint file data!\n");
  if (nmin != params.nmin || nmax != params.nmax) {
    fprintf(stderr, "Checkpoint file searches %u-%u, but should search %u-%u!\n", nmin, nmax,
            params.nmin, params.nmax);
    return reject(nullptr);
  }
  if (form == 1 && !same_form(f, this_form())) {
    char was[160], now[160];
    describe(was, sizeof was, f);
    describe(now, sizeof now, this_form());
    fprintf(stderr, "Checkpoint file searches %s, but should search %s!\n", was, now);
    return reject(nullptr);
  }
  if (count != 0 && factors_file_empty()) return reject("Factors file missing.  Restarting test.\n");
  output.factor_count = count;
  return 1;
}

void search_start_at(uint64_t p) { factors_file_note_written(p, settings.pmax); }

void search_forget_checkpoint() { output.factor_count = 0; }

namespace {

int finish_output() {
  printf("Found %u factor%s\n", output.factor_count, output.factor_count == 1 ? "" : "s");
  search_slots_free();
  term_bitmaps_free();
  if (output.unsaved_count > 0)
    fprintf(stderr, "%s%u factor%s could not be written to `%s'\n", msg_prefix,
            output.unsaved_count, output.unsaved_count == 1 ? "" : "s", params.factors);
  if (output.failed) return -108;
  // Told again at the end of a long run, and not taken for a whole search.
  return params.input != nullptr ? input_file_report() : 0;
}

}  // namespace

#if KESTREL_GRID
// A finished range with lost lines keeps its temporary name: the task
// ends with an error rather than deliver an incomplete file.
int search_fini(uint64_t p_reached) {
  const bool done = p_reached >= settings.pmax;
  // A file that is not empty already holds the line (a task that ended
  // after writing it and before the move).
  if (done && output.factor_count == 0 && factors_file_empty()) factors_file_append("no factors\n");
  factors_file_close();
  if (done && !output.failed) {
    char physical[grid_name_size];
    if (!grid_resolve(params.factors, physical) || !factors_file_move(physical)) {
      fprintf(stderr, "Error: Couldn't move temp factors file to %s\n", params.factors);
      exit_process(-108);
    }
  }
  return finish_output();
}
#else
int search_fini() {
  factors_file_close();
  return finish_output();
}
#endif
