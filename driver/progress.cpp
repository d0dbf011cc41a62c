// The progress line of the standalone programs.
#include "driver/progress.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "driver/driver.h"
#include "driver/state.h"
#include "search/search.h"

// The rate in p per microsecond equals millions of p per second, hence the starting unit M. The
// decimals keep about four digits: 0.0456 becomes 45.6 with unit K and prints as "45.60K p/sec".
void format_speed(char *out, size_t size, double rate) {
  const char *unit = "M";
  if (rate < 1) {
    rate *= 1000;
    unit = "K";
    if (rate < 1) {
      rate *= 1000;
      unit = "";
    }
  }
  int decimals = rate < 10 ? 3 : rate < 100 ? 2 : rate < 1000 ? 1 : 0;
  snprintf(out, size, "%.*f%s p/sec", decimals, rate, unit);
}

namespace {

void format_eta(char *out, size_t size, uint64_t p) {
  out[0] = '\0';
  // Measured from where this run began, not from pmin, because the elapsed time below covers this
  // run only. With f = 0.25 after 10 minutes, the ETA is the sieve start plus 40 minutes.
  double f = (double)(p - run.start_p) / (double)(settings.pmax - run.start_p);
  // Written as a negation so that NaN from 0/0 also leaves the text empty.
  if (!(f > 0)) return;
  time_t now = time(nullptr);
  time_t eta = run.sieve_start_time + (time_t)((double)(now - run.sieve_start_time) / f);
  struct tm local;
  if (localtime_r(&eta, &local) == nullptr || strftime(out, size, "ETA %d %b %H:%M", &local) == 0)
    out[0] = '\0';
}

}  // namespace

void report_status(uint64_t now, uint64_t cpu, uint64_t p, const search_counts &found) {
  double done = (double)(p - settings.pmin) / (double)(settings.pmax - settings.pmin);
  double dt = (double)(now - run.last_report_us);
  // With -r 0 two lines can fall into the same microsecond: show no speed.
  double rate = dt > 0 ? (double)(p - run.last_report_p) / dt : 0;
  double cores = dt > 0 ? (double)(cpu - run.last_report_cpu_us) / dt : 0;
  // Per hour of the run, as the closing removal rate counts it.
  double hours = (double)(now - run.program_start_us) / 3.6e9;
  double per_hour = hours > 0 ? (double)found.factors / hours : 0;
  char speed[64], eta[32];
  format_speed(speed, sizeof speed, rate);
  format_eta(eta, sizeof eta, p);
  // Under -q the line overwrites itself on a terminal, on standard error.
  FILE *out = console();
  fprintf(out,
          "p=%" PRIu64 ", %s, %.2f CPU cores, %.1f%% done. %s%s%" PRIu64 " factor%s, %.1f/hour  %c",
          p, speed, cores, done * 100, eta, eta[0] != '\0' ? ", " : "", found.factors,
          found.factors == 1 ? "" : "s", per_hour, settings.quiet ? '\r' : '\n');
  if (settings.quiet) fflush(out);
}
