// The listed terms the read pass passes over, kept as text for the file of
// remaining terms.
#include "search/input_kept.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/params.h"

// Shared by the read passes, which append to it, and kept_drop_if, which rebuilds it. Its block
// starts at 0, which no input block has, so the first ABCD term kept gets a header.
kept_terms kept;

namespace {

void put_number(std::string &text, uint64_t x, char end) {
  char digits[24];
  // The longest uint64_t has 20 digits, so with the end character and the terminator at most 22
  // bytes are used and n is the full length.
  const int n = snprintf(digits, sizeof digits, "%" PRIu64 "%c", x, end);
  text.append(digits, (size_t)n);
}

void put_header(std::string &text, uint64_t key, uint64_t value) {
  char header[160];
  if (params.twin)
    snprintf(header, sizeof header, "ABCD (6*$a+3)*2^%" PRIu64 "+1 & (6*$a+3)*2^%" PRIu64
             "-1 [%" PRIu64 "]\n", key, key, value);
  else
    snprintf(header, sizeof header, "ABCD %" PRIu64 "*2^$a%c1 [%" PRIu64 "]\n", key,
             params.search_sign > 0 ? '+' : '-', value);
  text += header;
}

// The header's key and value from a line that put_header wrote.
void read_header(const char *line, uint64_t *key, uint64_t *value) {
  if (params.twin) {
    *key = strtoull(line + strlen("ABCD (6*$a+3)*2^"), nullptr, 10);
  } else {
    *key = strtoull(line + strlen("ABCD "), nullptr, 10);
  }
  *value = strtoull(strchr(line, '[') + 1, nullptr, 10);
}

}  // namespace

void kept_reset(bool on) {
  kept_free();
  kept.on = on;
}

void kept_abcd(uint64_t block, uint64_t key, uint64_t value) {
  if (block != kept.block)
    put_header(kept.text, key, value);
  else
    put_number(kept.text, value - kept.value, '\n');
  kept.block = block;
  kept.value = value;
  kept.count++;
}

void kept_newpgen(uint64_t k, uint32_t n) {
  put_number(kept.text, k, ' ');
  put_number(kept.text, n, '\n');
  kept.count++;
}

// The text is read back line by line and the terms that stay written anew.
void kept_drop_if(bool (*removed)(uint64_t k, uint64_t n)) {
  if (kept.count == 0) return;
  kept_terms old;
  // Leaves kept empty, so that the calls below can append to it while the old text is being read.
  std::swap(old, kept);
  kept.on = old.on;
  const bool abcd = params.input_format == file_format::abcd;
  uint64_t block = 0, key = 0, value = 0;
  for (const char *line = old.text.c_str(); *line != '\0'; line = strchr(line, '\n') + 1) {
    if (!abcd) {
      char *rest;
      const uint64_t k = strtoull(line, &rest, 10), n = strtoull(rest, nullptr, 10);
      if (!removed(k, n)) kept_newpgen(k, (uint32_t)n);
      continue;
    }
    if (line[0] == 'A') {
      read_header(line, &key, &value);
      block++;
    } else {
      // The sum moves on for a dropped term too, as the next difference counts from it. If a
      // block's first term goes, the next one that stays gets the header.
      value += strtoull(line, nullptr, 10);
    }
    const bool gone = params.twin ? removed(6 * value + 3, key) : removed(key, value);
    if (!gone) kept_abcd(block, key, value);
  }
}

void kept_free() {
  kept = kept_terms{};
}
