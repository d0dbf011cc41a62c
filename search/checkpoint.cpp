// The application's line of the checkpoint, and the end of the search.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "driver/driver.h"
#include "search/params.h"
#include "search/search.h"

// Every factor line the count includes is on disk before the checkpoint
// that holds the count exists.
void search_write_checkpoint(FILE *stream) {
  if (output.file != nullptr) {
    fflush(output.file);
    fsync(fileno(output.file));
  }
  fprintf(stream, "nmin=%u,nmax=%u,factor_count=%u\n", params.nmin, params.nmax,
          output.factor_count);
}

int search_read_checkpoint(FILE *stream) {
  uint32_t nmin, nmax, count;
  if (fscanf(stream, "nmin=%u,nmax=%u,factor_count=%u", &nmin, &nmax, &count) != 3) {
    print_stderr("Failed to read checkpoint file data!\n");
    output.factor_count = 0;
    return 0;
  }
  if (nmin != params.nmin || nmax != params.nmax) {
    fprintf(stderr, "Checkpoint file searches %u-%u, but should search %u-%u!\n", nmin, nmax,
            params.nmin, params.nmax);
    output.factor_count = 0;
    return 0;
  }
  struct stat st;
  if (count != 0 && fstat(fileno(output.file), &st) == 0 && st.st_size == 0) {
    print_stderr("Factors file missing.  Restarting test.\n");
    output.factor_count = 0;
    return 0;
  }
  output.factor_count = count;
  return 1;
}

void search_forget_checkpoint() { output.factor_count = 0; }

void search_fini() {
  if (output.file != nullptr) fclose(output.file);
  output.file = nullptr;
  printf("Found %u factor%s\n", output.factor_count, output.factor_count == 1 ? "" : "s");
  search_slots_free();
}
