// Command line and configuration file: one long-option table shared by the
// driver and the application, one option switch for both sources.
#include "driver/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/host.h"
#include "driver/variant.h"
#include "search/search.h"

namespace {

constexpr int blocks_code = 256;
constexpr int version_code = 280, stop_rate_code = 281;

const struct option shared_options[] = {
    {"pmin", required_argument, nullptr, 'p'},
    {"pmax", required_argument, nullptr, 'P'},
    {"qmax", required_argument, nullptr, 'Q'},
    {"blocksize", required_argument, nullptr, 'B'},
    {"chunksize", required_argument, nullptr, 'C'},
    {"blocks", required_argument, nullptr, blocks_code},
    {"checkpoint", required_argument, nullptr, 'c'},
    {"report", required_argument, nullptr, 'r'},
    {"priority", required_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, version_code},
    {"kmin", required_argument, nullptr, 'k'},
    {"kmax", required_argument, nullptr, 'K'},
    {"modulus", required_argument, nullptr, 'M'},
    {"modshift", required_argument, nullptr, 's'},
    {"nmin", required_argument, nullptr, 'n'},
    {"nmax", required_argument, nullptr, 'N'},
    {"input", required_argument, nullptr, 'i'},
    {"factors", required_argument, nullptr, 'f'},
    {"device", required_argument, nullptr, 'd'},
    {"bitsatatime", required_argument, nullptr, 'b'},
    {"mthreads", required_argument, nullptr, 'm'},
    {"vecsize", required_argument, nullptr, 'v'},
    {"riesel", no_argument, nullptr, 'R'},
    // The device's platform.
    {"platform", required_argument, nullptr, platform_code}};

// Not the grid client's: a work unit's options are the project's (it has
// no stop rule), and it has one worker and no files of its own.
const struct option standalone_options[] = {
    {"nthreads", required_argument, nullptr, 't'},
    {"stop-rate", required_argument, nullptr, stop_rate_code},
    // The listing of every platform's devices.
    {"list-devices", no_argument, nullptr, list_devices_code},
    {"decoders", required_argument, nullptr, 'D'},
    {"unfactored", required_argument, nullptr, unfactored_code},
    {"audit", required_argument, nullptr, audit_code},
    {"against", required_argument, nullptr, against_code},
    {"selftest", no_argument, nullptr, selftest_code}};

// The program's table, ended by a null entry.
const struct option *long_options() {
  static const std::vector<struct option> table = [] {
    std::vector<struct option> t(std::begin(shared_options), std::end(shared_options));
    if (!variant_grid) t.insert(t.end(), std::begin(standalone_options), std::end(standalone_options));
    t.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return table.data();
}

// The twin search's sign option is -T (ignored, as is --riesel).
const char *short_options() {
  static const std::string text = std::string("p:P:Q:B:C:c:r:") + (variant_grid ? "" : "t:D:") +
                                  "z:qhk:K:n:N:i:f:b:d:m:M:s:" + (variant_twin ? "T" : "R") + "v:";
  return text.c_str();
}

// Stores nice + 1, so that 0 can mean "leave alone": the argument 5 is stored as 6. The words in
// the table already include the extra 1, idle being nice 19. A failed parse leaves the setting
// unchanged.
int parse_priority(const char *argument) {
  static const struct { const char *word; uint32_t value; } words[] = {
      {"idle", 20}, {"low", 11}, {"normal", 1}, {"none", 0}};
  for (const auto &w : words) {
    if (strcmp(argument, w.word) == 0) {
      settings.priority = w.value;
      return 0;
    }
  }
  uint32_t nice;
  int rc = parse_u32(&nice, argument, 0, 19);
  if (rc == 0) settings.priority = nice + 1;
  return rc;
}

// The suffix is the text as typed, so 1e9 and 1000000000 give different suffixes for the same
// pmin. It is copied because a configuration line's buffer is reused, and freed first because the
// option may be repeated. Call it only before settle_settings, which may store a literal that free
// must not receive.
int parse_pmin(const char *argument) {
  free(const_cast<char *>(settings.checkpoint_suffix));
  settings.checkpoint_suffix = xstrdup(argument);
  return parse_u64(&settings.pmin, argument, 3, 4611686018427387903ull);
}

}  // namespace

int parse_option(int code, const char *argument, const char *source) {
  switch (code) {
    case 'p': return parse_pmin(argument);
    case 'P': return parse_u64(&settings.pmax, argument, 4, 4611686018427387904ull);
    case 'Q': return parse_u32(&settings.qmax, argument, 3, 2147483648u);
    case 'B': return parse_u32(&settings.blocksize, argument, 1024, 134217728u);
    case 'C': return parse_u32(&settings.chunksize, argument, 16, 524288u);
    case blocks_code: return parse_u32(&settings.blocks, argument, 2, 4);
    case 'c': return parse_u32(&settings.checkpoint_interval, argument, 0, 4294967295u);
    case 'r': return parse_u32(&settings.report_interval, argument, 0, 4294967295u);
    case 't': {
      uint32_t n;
      int rc = parse_u32(&n, argument, 1, 32);
      if (rc == 0) settings.nthreads = (int32_t)n;
      return rc;
    }
    case 'z': return parse_priority(argument);
    case 'h': settings.help = true; return 0;
    case 'q': settings.quiet = true; return 0;
    case version_code: settings.version = true; return 0;
    case stop_rate_code: return parse_u32(&settings.stop_rate, argument, 1, 4294967295u);
    case '?': return -3;
    default: return search_parse_option(code, argument, source);
  }
}

namespace {

FILE *open_config_file() { return host_open_for_reading(config_file_name); }

const struct option *find_long_option(const char *name) {
  for (const struct option *o = long_options(); o->name != nullptr; o++)
    if (strcmp(o->name, name) == 0) return o;
  return nullptr;
}

// Every message names the file and the line, as a compiler's do.
[[noreturn]] void config_error(unsigned line, const char *format, const char *name,
                               const char *argument = "") {
  fprintf(stderr, "%s%s:%u: ", msg_prefix, config_file_name, line);
  fprintf(stderr, format, name, argument);
  option_error_exit();
}

const char separators[] = "= \n\r\t\v";
int config_options = 0;  // read from the configuration file

// One line of at most 127 characters; 1 if it held an option.
int handle_config_line(char *line, unsigned number) {
  char *save;
  char *name = strtok_r(line, separators, &save);
  if (name == nullptr || name[0] == '#') return 0;
  char *argument = strtok_r(nullptr, separators, &save);
  if (argument != nullptr && argument[0] == '#') argument = nullptr;
  // A second value would otherwise be dropped unseen: "kmax 1000 2000".
  char *extra = argument != nullptr ? strtok_r(nullptr, separators, &save) : nullptr;
  if (extra != nullptr && extra[0] == '#') extra = nullptr;
  const struct option *o = find_long_option(name);
  if (o == nullptr) config_error(number, "unrecognised option `%s'\n", name);
  if (o->has_arg == no_argument && argument != nullptr)
    config_error(number, "option `%s' doesn't allow an argument\n", name);
  if (o->has_arg == required_argument && argument == nullptr)
    config_error(number, "option `%s' requires an argument\n", name);
  if (extra != nullptr) {
    fprintf(stderr, "%s%s:%u: option `%s' takes one value, not `%s' and `%s'\n", msg_prefix,
            config_file_name, number, name, argument, extra);
    option_error_exit();
  }
  int rc = parse_option(o->val, argument, config_file_name);
  if (rc == -2) config_error(number, "out of range argument %s %s\n", name, argument);
  if (rc == -1) config_error(number, "invalid argument %s %s\n", name, argument);
  if (rc != 0) config_error(number, "weird argument %s %s\n", name, argument);
  return 1;
}

}  // namespace

void option_error_exit() {
  print_banner(console());
  fprintf(stderr, "%sTry `%s -h' for more information.\n", msg_prefix, program_invocation_name);
  exit_process(1);
}

int read_config_file() {
  FILE *file = open_config_file();
  if (file == nullptr) return 0;
  char line[128];
  int count = 0;
  unsigned number = 0;
  for (;;) {
    // Read the whole physical line, keeping what fits, so that the tail of a
    // long line can never be taken for a line of its own.
    size_t length = 0;
    int first = 0;  // first character of the first token
    int last = 0;
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
      if (length < sizeof line - 1) line[length] = (char)c;
      if (first == 0 && c != '\0' && strchr(separators, c) == nullptr) first = c;
      last = c;
      length++;
    }
    if (c == EOF && length == 0) break;
    number++;
    if (last == '\r') length--;  // a CRLF line end is still a line end
    if (length >= sizeof line) {
      if (first == '#') continue;
      fprintf(stderr, "%s%s:%u: line is longer than %zu characters\n", msg_prefix,
              config_file_name, number, sizeof line - 1);
      option_error_exit();
    }
    line[length] = '\0';
    count += handle_config_line(line, number);
  }
  fclose(file);
  config_options = count;
  fprintf(stderr, "%sRead %d option%s from configuration file `%s'\n", msg_prefix, count,
          count == 1 ? "" : "s", config_file_name);
  return count;
}

int parse_command_line(int argc, char **argv) {
  // Nothing to search: the one line that says where to look.
  if (argc <= 1 && config_options == 0) option_error_exit();
  int count = 0;
  int index = -1;
  int code;
  while ((code = getopt_long(argc, argv, short_options(), long_options(), &index)) != -1) {
    int rc = parse_option(code, optarg, nullptr);
    if (rc == -1 || rc == -2) {
      const char *what = rc == -1 ? "invalid" : "out of range";
      if (index == -1)
        fprintf(stderr, "%s%s: %s argument -%c %s\n", msg_prefix, argv[0], what, code, optarg);
      else
        fprintf(stderr, "%s%s: %s argument --%s %s\n", msg_prefix, argv[0], what,
                long_options()[index].name, optarg);
    }
    if (rc != 0) option_error_exit();
    count++;
    index = -1;
  }
  // A value without its option (-p 1e12 1001e9) would leave a setting at its
  // default, unnoticed.
  if (optind < argc) {
    fprintf(stderr, "%s%s: stray argument `%s' (a value must follow its option)\n", msg_prefix,
            argv[0], argv[optind]);
    option_error_exit();
  }
  // What the user asked for goes to standard output, -q or not.
  if (settings.help) {
    print_banner(stdout);
    print_help();
    search_help();
    // A work unit that asks for the help would end without its result,
    // and the client would start it again and again.
    if (variant_grid) {
      fprintf(stderr, "%s%s: -h is not an option of a task\n", msg_prefix, argv[0]);
      exit_process(1);
    }
    exit_process(0);
  }
  if (settings.version) {
    print_banner(stdout);  // the banner is the version line
    exit_process(0);
  }
  // Once -q is known; before the listing or audit that may end the run here.
  print_banner(console());
  search_options_done();
  return count;
}

void print_help() {
  printf("-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n");
  printf("-P --pmax=P1       Sieve end: p < P1 <= 2^62 (default P1=P0+10^9)\n");
  printf("-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31\n");
  printf("-B --blocksize=N   Sieve in blocks of N bytes (default N=%d)\n", 524288);
  printf("-C --chunksize=N   Process blocks in chunks of N bytes (default N=%d)\n", 16384);
  printf("   --blocks=N      Sieve up to N blocks ahead (default N=%d)\n", 2);
  printf("-c --checkpoint=N  Checkpoint every N seconds (default N=%d)\n", 300);
  printf("-q --quiet         Don't print factors to screen; other lines to stderr\n");
  printf("-r --report=N      Report status every N seconds (default N=%d)\n", 60);
  if (!variant_grid) printf("-t --nthreads=N    Start N threads on N GPUs (default N=1)\n");
  printf("-z --priority=N    Set process priority to nice N or {idle,low,normal}\n");
  printf("-h --help          Print this help\n");
  printf("   --version       Print the version line, then exit\n");
  if (!variant_grid)
    printf("   --stop-rate=S   End once a factor (with -i: a removed term) takes over S seconds\n");
}
