// The prime generator as a user waits for it: kestrel-null (driver, sieve
// and workers with the null application) beside `primesieve START STOP -c
// -tN`, both whole processes pinned to the same cores, start-up included.
// Runs alternate (ours first in odd rounds, primesieve first in even ones);
// each cell prints medians of wall time and max RSS, the ratio primesieve's
// time / ours (above 1: ours is faster), and whether every pair counted the
// same primes.
//   bench_generator [--null=PATH] [--primesieve=PATH] [--runs=R] [--cores=A;B;...]
//                   [--only=NAME] [--scale=S]
// PATH defaults to tests/kestrel-null beside this program's directory and to
// primesieve on the PATH; cores are taskset lists, default "0;0,1;0-3;all"
// ("all": every processor this process may run on); S multiplies every width.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct range {
  const char *name;
  uint64_t start, width;
};

const range ranges[] = {
    {"1e12", 1000000000000ull, 4000000000ull},
    {"1e15", 1000000000000000ull, 4000000000ull},
    {"2^50", 1ull << 50, 4000000000ull},
    {"2^60", 1ull << 60, 1000000000ull},
    {"2^62-4e9", (1ull << 62) - 4000000000ull, 4000000000ull},
    {"2^62-1e6", (1ull << 62) - 1000000ull, 1000000ull},
};

struct outcome {
  double seconds = 0;
  long max_rss_kb = 0;
  uint64_t count = UINT64_MAX;  // none read
};

// Runs argv pinned to `cpus`, its standard output into a pipe; the count is
// the number after `key` in it.
outcome run_pinned(const std::vector<std::string> &argv, const cpu_set_t &cpus, const char *key) {
  int out[2];
  if (pipe(out) != 0) exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    sched_setaffinity(0, sizeof cpus, &cpus);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back((char *)a.c_str());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.max_rss_kb = usage.ru_maxrss;
  const size_t at = text.find(key);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos)
    o.count = strtoull(text.c_str() + at + strlen(key), nullptr, 10);
  return o;
}

cpu_set_t parse_cores(const std::string &text, int *count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (text == "all") {
    sched_getaffinity(0, sizeof set, &set);
  } else {
    for (size_t i = 0; i < text.size();) {
      char *end;
      const long lo = strtol(text.c_str() + i, &end, 10);
      long hi = lo;
      if (*end == '-') hi = strtol(end + 1, &end, 10);
      for (long c = lo; c <= hi; c++) CPU_SET(c, &set);
      i = end - text.c_str() + (*end == ',');
      if (*end != ',') break;
    }
  }
  *count = CPU_COUNT(&set);
  return set;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> split(const std::string &text, char by) {
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    const size_t j = text.find(by, i);
    parts.push_back(text.substr(i, j - i));
    if (j == std::string::npos) return parts;
    i = j + 1;
  }
}

std::string beside_me(const char *argv0, const char *relative) {
  std::string self = argv0;
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + relative;
}

}  // namespace

int main(int argc, char **argv) {
  std::string null_path = beside_me(argv[0], "../tests/kestrel-null");
  std::string ps_path = "primesieve", cores_text = "0;0,1;0-3;all";
  const char *only = nullptr;
  int runs = 5;
  double scale = 1;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--null=", 7) == 0) null_path = argv[i] + 7;
    if (strncmp(argv[i], "--primesieve=", 13) == 0) ps_path = argv[i] + 13;
    if (strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, atoi(argv[i] + 7));
    if (strncmp(argv[i], "--cores=", 8) == 0) cores_text = argv[i] + 8;
    if (strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (strncmp(argv[i], "--scale=", 8) == 0) scale = atof(argv[i] + 8);
  }
  printf("%s against %s, %d alternated pairs a cell, medians\n", null_path.c_str(),
         ps_path.c_str(), runs);
  printf("%-9s %-6s %5s | %8s %8s %6s | %9s %9s %6s | %s\n", "range", "cores", "N", "ours s",
         "ps s", "ratio", "ours MB", "ps MB", "x RSS", "counts");
  for (range r : ranges) {
    if (only != nullptr && strcmp(only, r.name) != 0) continue;
    r.width = std::max<uint64_t>(2, (uint64_t)(r.width * scale) & ~1ull);
    if (r.start + r.width > (1ull << 62)) r.start = (1ull << 62) - r.width;
    const std::string from = std::to_string(r.start), to = std::to_string(r.start + r.width);
    // kestrel's range is [pmin, pmax), primesieve's [START, STOP]: pmax is even.
    const std::string last = std::to_string(r.start + r.width - 1);
    for (const std::string &cores : split(cores_text, ';')) {
      int n = 0;
      const cpu_set_t set = parse_cores(cores, &n);
      const std::vector<std::string> ours = {null_path, "-p", from, "-P", to};
      const std::vector<std::string> theirs = {ps_path, from, last, "-c", "-t" + std::to_string(n)};
      std::vector<double> t_ours, t_ps, m_ours, m_ps;
      bool equal = true;
      for (int i = 0; i < runs; i++) {
        outcome a, b;
        if (i % 2 == 0) {
          a = run_pinned(ours, set, "received count=");
          b = run_pinned(theirs, set, "Primes: ");
        } else {
          b = run_pinned(theirs, set, "Primes: ");
          a = run_pinned(ours, set, "received count=");
        }
        equal = equal && a.count == b.count && a.count != UINT64_MAX;
        t_ours.push_back(a.seconds);
        t_ps.push_back(b.seconds);
        m_ours.push_back(a.max_rss_kb / 1024.0);
        m_ps.push_back(b.max_rss_kb / 1024.0);
      }
      const double to_s = median(t_ours), ps_s = median(t_ps);
      const double to_m = median(m_ours), ps_m = median(m_ps);
      printf("%-9s %-6s %5d | %8.3f %8.3f %6.2f | %9.1f %9.1f %6.2f | %s\n", r.name,
             cores.c_str(), n, to_s, ps_s, ps_s / to_s, to_m, ps_m, to_m / ps_m,
             equal ? "equal" : "DIFFER");
      fflush(stdout);
    }
  }
  printf("\nratio = primesieve's time / ours (1.00: level); x RSS = our max RSS / primesieve's\n");
  return 0;
}
