// The search itself is not part of this build yet: the programs accept and
// check every option, then stop before any work starts.
#include "driver/driver.h"
#include "search/search.h"

void search_init() {
  print_stderr("The search application is not built yet: nothing to do.\n");
  exit_process(1);
}

int search_read_checkpoint(FILE *) { return 0; }
void search_write_checkpoint(FILE *) {}
void search_forget_checkpoint() {}
void search_fini() {}
uint32_t search_thread_init(int) { return 0; }
void search_thread_batch(int, uint64_t *, uint64_t *, uint32_t) {}
void search_thread_flush(uint32_t, uint64_t *, int, uint64_t *, uint32_t) {}
void search_thread_fini(int) {}
