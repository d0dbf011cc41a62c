// The application's line of the checkpoint, and the end of the search.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/host.h"
#include "driver/variant.h"
#include "search/decode.h"
#include "search/factors.h"
#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "search/search.h"
#include "search/unfactored.h"

namespace {

// Grid client: the final checkpoint's file is already at its resolved name.
bool delivered = false;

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

// The application line as read. Lines of earlier versions end after
// factor_count or after form; they carry neither pmax nor the factors file.
struct app_line {
  uint32_t nmin = 0, nmax = 0, count = 0;
  bool has_form = false;
  search_form form = {};
  bool has_pmax = false;
  uint64_t pmax = 0;
  bool has_factors = false;
  std::string factors;
};

// FNV-1a over the line without its checksum field: a cut or an edit
// anywhere in the line, the factor count included, shows.
uint64_t line_checksum(const std::string &head, const std::string &tail) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string *part : {&head, &tail})
    for (unsigned char c : *part) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A name with a line feed cannot be written on one line; the line then
// names no factors file and is trusted no further than an old one.
std::string factors_field() {
  if (strchr(params.factors, '\n') != nullptr) return "";
  return std::string(",factors=") + params.factors;
}

// The line up to its line feed; false when the file ends first.
bool read_line(FILE *stream, std::string *line) {
  for (int c; (c = getc(stream)) != EOF; line->push_back((char)c))
    if (c == '\n') return true;
  return false;
}

bool parse_fields(const std::string &text, app_line *a, bool with_pmax) {
  search_form &f = a->form;
  int end = -1;
  if (sscanf(text.c_str(), "nmin=%u,nmax=%u,factor_count=%u%n", &a->nmin, &a->nmax, &a->count,
             &end) == 3 &&
      (size_t)end == text.size() && !with_pmax)
    return true;
  end = -1;
  sscanf(text.c_str(),
         "nmin=%u,nmax=%u,factor_count=%u,kmin=%" SCNu64 ",kmax=%" SCNu64
         ",modulus=%u,modshift=%u,form=%4[^,\n]%n",
         &a->nmin, &a->nmax, &a->count, &f.kmin, &f.kmax, &f.modulus, &f.modshift, f.form, &end);
  if (end < 0) return false;
  a->has_form = true;
  if (!with_pmax) return (size_t)end == text.size();
  int more = -1;
  sscanf(text.c_str() + end, ",pmax=%" SCNu64 "%n", &a->pmax, &more);
  a->has_pmax = more >= 0;
  return more >= 0 && (size_t)(end + more) == text.size();
}

// The current line: fields, ",checksum=0x" and 16 digits, then the factors
// file's name to the end of the line (it may hold any character but a line
// feed). Older lines have no checksum of their own.
bool parse_app_line(std::string line, app_line *a) {
  const size_t at = line.find(",checksum=0x");
  if (at == std::string::npos) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return parse_fields(line, a, false);
  }
  const std::string head = line.substr(0, at), digits = line.substr(at + 12, 16);
  const std::string tail = line.size() > at + 28 ? line.substr(at + 28) : "";
  if (digits.size() != 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  if (strtoull(digits.c_str(), nullptr, 16) != line_checksum(head, tail)) return false;
  if (!tail.empty()) {
    if (tail.rfind(",factors=", 0) != 0) return false;
    a->has_factors = true;
    a->factors = tail.substr(9);
  }
  return parse_fields(head, a, true);
}

int reject(const char *message) {
  if (message != nullptr) print_stderr(message);
  output.factor_count = 0;
  return 0;
}

// What p stands for: [pmin, p) searched into the named factors file. A
// final checkpoint's p lies past its own pmax, and nothing from there on
// was searched; past this run's pmax it means done only for this file.
bool position_covers(const app_line &a, uint64_t p) {
  const uint64_t pmax = settings.pmax;
  if (a.has_pmax && p > a.pmax && pmax > a.pmax) {
    fprintf(stderr, "Checkpoint file searches p < %" PRIu64 ", but should search p < %" PRIu64 "!\n",
            a.pmax, pmax);
    return false;
  }
  if (p >= pmax && !a.has_factors) {
    fprintf(stderr,
            "Checkpoint file ends at p=%" PRIu64 ", past pmax=%" PRIu64
            ", but does not name its factors file!\n",
            p, pmax);
    return false;
  }
  return true;
}

}  // namespace

// Every factor line the count includes is on disk before the checkpoint
// that holds the count exists; when that cannot be, there is no checkpoint.
bool search_write_checkpoint(FILE *stream, uint64_t p) {
  if (!factors_file_sync()) return false;
  const search_form f = this_form();
  char head[320];
  snprintf(head, sizeof head,
           "nmin=%u,nmax=%u,factor_count=%u,kmin=%" PRIu64 ",kmax=%" PRIu64
           ",modulus=%u,modshift=%u,form=%s,pmax=%" PRIu64,
           params.nmin, params.nmax, output.factor_count, f.kmin, f.kmax, f.modulus, f.modshift,
           f.form, settings.pmax);
  const std::string tail = factors_field();
  fprintf(stream, "%s,checksum=0x%016" PRIx64 "%s\n", head, line_checksum(head, tail),
          tail.c_str());
  unfactored_note_position(p);
  unfactored_write();
  return true;
}

int search_read_checkpoint(FILE *stream, uint64_t p) {
  app_line a;
  std::string line;
  if (!read_line(stream, &line) || !parse_app_line(line, &a))
    return reject("Failed to read checkpoint file data!\n");
  if (a.nmin != params.nmin || a.nmax != params.nmax) {
    fprintf(stderr, "Checkpoint file searches %u-%u, but should search %u-%u!\n", a.nmin, a.nmax,
            params.nmin, params.nmax);
    return reject(nullptr);
  }
  if (a.has_form && !same_form(a.form, this_form())) {
    char was[160], now[160];
    describe(was, sizeof was, a.form);
    describe(now, sizeof now, this_form());
    fprintf(stderr, "Checkpoint file searches %s, but should search %s!\n", was, now);
    return reject(nullptr);
  }
  // The count and the position stand for the lines of that file.
  if (a.has_factors && a.factors != params.factors) {
    fprintf(stderr, "Checkpoint file writes factors to `%s', but should write them to `%s'!\n",
            a.factors.c_str(), params.factors);
    return reject(nullptr);
  }
  if (!position_covers(a, p)) return reject(nullptr);
  // The range was done and its file moved to the client's name; only the
  // finish call was missing.
  delivered = variant_grid && p >= settings.pmax && factors_file_empty() &&
              host_output_present(params.factors);
  if (delivered) {
    output.factor_count = a.count;
    return 1;
  }
  if (a.count != 0 && factors_file_empty()) return reject("Factors file missing.  Restarting test.\n");
  output.factor_count = a.count;
  return 1;
}

void search_start_at(uint64_t p) {
  factors_file_note_written(p, settings.pmax);
  unfactored_start();
}

void search_forget_checkpoint() {
  output.factor_count = 0;
  delivered = false;
}

namespace {

int finish_output() {
  fprintf(console(), "Found %u factor%s\n", output.factor_count,
          output.factor_count == 1 ? "" : "s");
  search_slots_free();
  const int unfactored_status = unfactored_fini();
  term_bitmaps_free();
  if (output.unsaved_count > 0)
    fprintf(stderr, "%s%u factor%s could not be written to `%s'\n", msg_prefix,
            output.unsaved_count, output.unsaved_count == 1 ? "" : "s", params.factors);
  const int device_status = computation_error_report();
  if (output.failed || unfactored_status != 0) return -108;
  // Told again at the end of a long run, and not taken for a whole search.
  const int input_status = params.input != nullptr ? input_file_report() : 0;
  return device_status != 0 ? device_status : input_status;
}

}  // namespace

// A grid task's finished range with lost lines keeps its temporary name:
// the task ends with an error rather than deliver an incomplete file.
int search_fini(uint64_t p_reached) {
  if (!variant_grid) {
    factors_file_close();
    return finish_output();
  }
  const bool done = p_reached >= settings.pmax;
  if (delivered) {
    factors_file_close();
    remove(output.name);  // the empty file this run opened
    return finish_output();
  }
  // A file that is not empty already holds the line (a task that ended
  // after writing it and before the move).
  if (done && output.factor_count == 0 && factors_file_empty()) factors_file_append("no factors\n");
  factors_file_close();
  if (done && !output.failed) {
    std::string physical;
    if (!host_resolve(params.factors, &physical) || !factors_file_move(physical.c_str())) {
      fprintf(stderr, "Error: Couldn't move temp factors file to %s\n", params.factors);
      exit_process(-108);
    }
  }
  return finish_output();
}
