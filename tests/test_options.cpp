// Options from the command line and the configuration file, through the
// real programs: every message, status and the help text.
#include <gtest/gtest.h>

#include "tests/process.h"

namespace {

// Both programs must print this block unchanged, straight after their banner and before the text
// from app_help. Help.BothSearches compares standard output as a whole, so a changed space,
// default or line order in the real help has to be repeated here.
const char driver_help[] =
    "-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n"
    "-P --pmax=P1       Sieve end: p < P1 <= 2^62 (default P1=P0+10^9)\n"
    "-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31\n"
    "-B --blocksize=N   Sieve in blocks of N bytes (default N=524288)\n"
    "-C --chunksize=N   Process blocks in chunks of N bytes (default N=16384)\n"
    "   --blocks=N      Sieve up to N blocks ahead (default N=2)\n"
    "-c --checkpoint=N  Checkpoint every N seconds (default N=300)\n"
    "-q --quiet         Don't print factors to screen; other lines to stderr\n"
    "-r --report=N      Report status every N seconds (default N=60)\n"
    "-t --nthreads=N    Start N threads on N GPUs (default N=1)\n"
    "-z --priority=N    Set process priority to nice N or {idle,low,normal}\n"
    "-h --help          Print this help\n"
    "   --version       Print the version line, then exit\n"
    "   --stop-rate=S   End once a factor (with -i: a removed term) takes over S seconds\n";

// An array rather than a pointer, because GetoptRejectsUnknownOptionsWithItsOwnMessage takes its
// length from sizeof, which also counts the terminating null. The text names kestrel-cl, so checks
// on the twin program spell out their own line.
const char hint[] = "Try `kestrel-cl -h' for more information.\n";

// Builds the part of the help that differs between the programs. With twin set, the defaults
// become mefactors.txt, modulus 6 and shift 3 instead of kefactors.txt, 2 and 1.
std::string app_help(bool twin) {
  // The chain has to start from a std::string: two string literals cannot be joined with +.
  // Adjacent literals without a + are merged before any of the additions run.
  std::string text = std::string("-f --factors=FILE  Write factors to FILE (default `") +
                     (twin ? "me" : "ke") + "factors.txt')\n" +
                     "-i --input=FILE    Read initial sieve from FILE\n" +
                     "-M --modulus       (Default " + (twin ? "6" : "2") + "\n" +
                     "-s --modshift      Print only k's == s mod M. Default " +
                     (twin ? "3" : "1") + ", or M/2\n" +
                     "-k --kmin=K0\n"
                     "-K --kmax=K1       Sieve for primes k*2^n+/-1 with K0 <= k <= K1\n"
                     "-m --mthreads=M    Force M threads or blocks/multiprocessor.\n"
                     "-n --nmin=N0\n"
                     "-N --nmax=N1       Sieve for primes k*2^n+/-1 with N0 <= n < N1\n";
  // The twin program's help has no -R line, in step with its refusal of the short option below.
  if (!twin) text += "-R --riesel        Sieve for primes k*2^n-1 instead of +1.\n";
  return text + "-v --vecsize=N     Use the given vector size (2 or 4).\n"
                "-d --device=N      Use GPU N instead of 0-threads\n"
                "   --platform=N    Use OpenCL platform N (default: AMD's, else the first with a GPU)\n"
                "   --list-devices  List every OpenCL platform and device, then exit\n"
                "-D --decoders=N    Decode factors on N more threads (default: idle processors)\n"
                "   --unfactored=FILE Write the listed terms left without a factor to FILE\n"
                "   --audit=FILE    Check each factor line of FILE on its own, then exit\n"
                "   --against=OTHER With --audit, check OTHER too and compare their factor lines\n"
                "   --selftest      Check the device on known answers, then exit\n";
}

// Tests compare the banner exactly, newline included, so a new version string in the programs must
// be copied into both constants.
const char kestrel_banner[] = "kestrel version cl-0.2.3e (testing)\n";
const char merlin_banner[] = "merlin version cl-0.2.3e (testing)\n";

// Takes args by value so that it can put the program name in front as argv[0] without touching the
// caller's list. That name is the prefix the tests expect on command-line error messages.
process_result kestrel(const scratch_dir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), "kestrel-cl");
  return run_process(KESTREL_CL_PATH, args, dir);
}

TEST(Help, BothSearches) {
  scratch_dir dir;
  process_result k = kestrel(dir, {"-h"});
  EXPECT_EQ(k.exit_status, 0);
  EXPECT_EQ(k.out, kestrel_banner + std::string(driver_help) + app_help(false));
  EXPECT_EQ(k.err, "");
  // Options after --help are still parsed, so a zero status also shows that the twin program
  // accepts -T and the long form --riesel.
  process_result m = run_process(MERLIN_CL_PATH, {"merlin-cl", "--help", "-T", "--riesel"}, dir);
  EXPECT_EQ(m.exit_status, 0);
  EXPECT_EQ(m.out, merlin_banner + std::string(driver_help) + app_help(true));
}

// One failing command line: args leaves out the program name, and message leaves out the hint that
// the loop appends.
struct error_case {
  std::vector<std::string> args;
  const char *message;
};

// Two kinds of refusal are told apart: "invalid" for text that does not parse as a value, as in
// 12q, and "out of range" for a value beyond the limits, as in -t 33. The message repeats the
// option as short or long, whichever was used, but an abbreviated long option is named in full:
// --chunk is reported as --chunksize.
TEST(CommandLine, MalformedAndOutOfRangeArguments) {
  // Several rows sit just past a limit. 4097p is 4097 * 2^50, above 2^62, while 4096p is exactly
  // 2^62 and is accepted in DefaultsAndCheckpointNames. 4611686018427387905 is 2^62 + 1, and
  // 2147483649 is 2^31 + 1. For -K, -18446744073509551616 would wrap modulo 2^64 to 200000000, a
  // believable kmax, so the minus sign itself has to be refused.
  const error_case cases[] = {
      {{"-P", "4097p"}, "kestrel-cl: out of range argument -P 4097p\n"},
      {{"--pmax=4611686018427387905"}, "kestrel-cl: out of range argument --pmax 4611686018427387905\n"},
      {{"-B", "135M"}, "kestrel-cl: out of range argument -B 135M\n"},
      {{"-B", "5e"}, "kestrel-cl: out of range argument -B 5e\n"},
      {{"--chunk=1Kx"}, "kestrel-cl: invalid argument --chunksize 1Kx\n"},
      {{"-C", "12q"}, "kestrel-cl: invalid argument -C 12q\n"},
      {{"-C", "1e300"}, "kestrel-cl: out of range argument -C 1e300\n"},
      {{"--blocks", "5"}, "kestrel-cl: out of range argument --blocks 5\n"},
      {{"-t", "0"}, "kestrel-cl: out of range argument -t 0\n"},
      {{"-t", "33"}, "kestrel-cl: out of range argument -t 33\n"},
      {{"-z", "20"}, "kestrel-cl: out of range argument -z 20\n"},
      {{"-z", "Idle"}, "kestrel-cl: invalid argument -z Idle\n"},
      {{"-p", "2"}, "kestrel-cl: out of range argument -p 2\n"},
      {{"-Q", "2147483649"}, "kestrel-cl: out of range argument -Q 2147483649\n"},
      {{"-k", "0"}, "kestrel-cl: out of range argument -k 0\n"},
      {{"--kmax", "4611686018427387904"}, "kestrel-cl: out of range argument --kmax 4611686018427387904\n"},
      {{"-v", "5"}, "kestrel-cl: out of range argument -v 5\n"},
      {{"-m", "0"}, "kestrel-cl: out of range argument -m 0\n"},
      {{"-M", "x"}, "kestrel-cl: invalid argument -M x\n"},
      {{"-h", "-c", "-1"}, "kestrel-cl: invalid argument -c -1\n"},  // before the help
      {{"-c", ""}, "kestrel-cl: invalid argument -c \n"},
      {{"-K", "-18446744073509551616"}, "kestrel-cl: invalid argument -K -18446744073509551616\n"},
      {{"-p", "1e10", "-P", "1e10"}, "Option out of range: pmax must be greater than pmin\n"},
      {{"-p", "4611686017427387904"}, "Option out of range: pmax must be greater than pmin\n"},
      // A value without its option, before the help too.
      {{"-p", "1e12", "1001e9"},
       "kestrel-cl: stray argument `1001e9' (a value must follow its option)\n"},
      {{"1e12", "-P", "2e12"}, "kestrel-cl: stray argument `1e12' (a value must follow its option)\n"},
      {{"-h", "--", "-q"}, "kestrel-cl: stray argument `-q' (a value must follow its option)\n"},
      {{"--stop-rate=0"}, "kestrel-cl: out of range argument --stop-rate 0\n"},
      {{"--stop-rate", "1x"}, "kestrel-cl: invalid argument --stop-rate 1x\n"},
      // The rule samples at the reports.
      {{"-k", "1", "-K", "9", "-N", "99", "-p", "1e12", "--stop-rate=60", "-r", "0"},
       "--stop-rate needs progress reports: -r 0 turns them off\n"},
  };
  // One directory serves the whole loop, so the single check after it covers the files of each
  // run.
  scratch_dir dir;
  for (const error_case &c : cases) {
    process_result r = kestrel(dir, c.args);
    EXPECT_EQ(r.exit_status, 1) << c.message;
    // Equality rather than a search: a second message, or a missing hint, would fail too.
    EXPECT_EQ(r.err, c.message + std::string(hint));
    EXPECT_EQ(r.out, kestrel_banner);
  }
  EXPECT_TRUE(dir.list().empty()) << "nothing is created before the options are settled";
}

// n < nmax is searched: a range with nmin = nmax searches nothing.
TEST(Range, EmptyExponentRangeIsRefused) {
  // The second row gives no -n, so nmin is derived. pmin = 1e12 lies between 2^39 and 2^40, and
  // kmax = 10000 between 2^13 and 2^14, which gives 2*39 - 13 - 1 = 64. With -N 64 the range 64 <=
  // n < 64 is empty.
  const struct {
    bool twin;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {false, {"-k", "1", "-K", "100", "-n", "2839", "-N", "2839"},
       "nmin < nmax is required: 2839 <= n < 2839 is empty\n"},
      // nmin from pmin and kmax: 2*39 - 13 - 1.
      {false, {"-k", "10", "-K", "10000", "-N", "64"}, "nmin < nmax is required: 64 <= n < 64 is empty\n"},
      {true, {"-k", "3", "-K", "99", "-n", "100", "-N", "100"},
       "nmin < nmax is required: 100 <= n < 100 is empty\n"},
      // The input file's one n, bounded by -N.
      {false, {"-i", "terms.txt", "-N", "100"}, "nmin < nmax is required: 100 <= n < 100 is empty\n"},
  };
  for (const auto &c : cases) {
    scratch_dir dir;
    // Written for each case, though only the -i row reads it, so that the directory listing
    // expected at the end is the same for all of them.
    dir.write("terms.txt", "1000:P:1:2:1\n5 100\n");
    std::vector<std::string> args = {c.twin ? "merlin-cl" : "kestrel-cl", "-p", "1e12"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir);
    // An exit status keeps only the low eight bits, so -178 arrives as 256 - 178 = 78.
    EXPECT_EQ(r.exit_status, -178 & 0xff) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The refusal must come before the search announces its set-up, and the listing below shows
    // that no factors or checkpoint file was left behind.
    EXPECT_EQ(r.out.find("initialized"), std::string::npos) << r.out;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"terms.txt"});
  }
}

TEST(CommandLine, GetoptRejectsUnknownOptionsWithItsOwnMessage) {
  scratch_dir dir;
  const std::vector<std::vector<std::string>> cases = {{"--frobnicate"}, {"-b"}, {"-x"}};
  for (const auto &args : cases) {
    process_result r = kestrel(dir, args);
    EXPECT_EQ(r.exit_status, 1);
    // Only the program prefix and the closing hint are compared here; getopt's wording in between
    // is left open.
    EXPECT_NE(r.err.find("kestrel-cl: "), std::string::npos) << r.err;
    // After getopt's own message, as its last line.
    ASSERT_GT(r.err.size(), sizeof hint) << r.err;
    // The - 1 drops the terminating null from the length. The size assertion above has to come
    // first: on a shorter text the unsigned subtraction would wrap and substr would throw.
    EXPECT_EQ(r.err.substr(r.err.size() - (sizeof hint - 1)), hint) << r.err;
  }
  // The twin search has -T in place of -R.
  process_result m = run_process(MERLIN_CL_PATH, {"merlin-cl", "-R", "-h"}, dir);
  // -R comes before -h, and the error wins: standard output holds the banner without any help.
  EXPECT_EQ(m.exit_status, 1);
  EXPECT_NE(m.err.find("merlin-cl: invalid option -- 'R'\nTry `merlin-cl -h' for more information.\n"),
            std::string::npos)
      << m.err;
  EXPECT_EQ(m.out, merlin_banner);
}

TEST(CommandLine, VersionAndNoArguments) {
  scratch_dir dir;
  const struct {
    const char *path, *program, *banner;
  } programs[] = {{KESTREL_CL_PATH, "kestrel-cl", kestrel_banner},
                  {MERLIN_CL_PATH, "merlin-cl", merlin_banner}};
  for (const auto &p : programs) {
    process_result v = run_process(p.path, {p.program, "--version"}, dir);
    EXPECT_EQ(v.exit_status, 0) << v.err;
    EXPECT_EQ(v.out, p.banner);
    EXPECT_EQ(v.err, "");
    // With neither arguments nor a configuration file the program prints its banner and the hint,
    // and fails. This has to run before keconfig.txt is written further down, because options from
    // that file count as a request.
    process_result none = run_process(p.path, {p.program}, dir);
    EXPECT_EQ(none.exit_status, 1) << none.err;
    EXPECT_EQ(none.out, p.banner);
    EXPECT_EQ(none.err, "Try `" + std::string(p.program) + " -h' for more information.\n");
  }
  // An option error after --version is still one.
  process_result r = kestrel(dir, {"--version", "-C", "12q"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kestrel-cl: invalid argument -C 12q\n" + std::string(hint));
  // Checked before the test writes its own file into the same directory.
  EXPECT_TRUE(dir.list().empty());
  // Options from the configuration file alone are a run.
  dir.write("keconfig.txt", "version\n");
  // The same empty command line as before now succeeds, since the file supplies an option.
  r = kestrel(dir, {});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kestrel_banner);
  EXPECT_EQ(r.err, "Read 1 option from configuration file `keconfig.txt'\n");
}

// Names in the file must match in full and in case: chunk and Pmin are unrecognised here, although
// the command line accepts --chunk. Messages give the file and line in place of the program name,
// and the option without dashes.
TEST(ConfigFile, LineErrors) {
  const std::string fits = "quiet" + std::string(122, ' ');  // 127 characters
  // With quiet read before the error, the banner is on standard error, after
  // the message (not known to go there until then).
  const struct { std::string file; const char *message; bool quiet = false; } cases[] = {
      {"quiet = yes\n", "keconfig.txt:1: option `quiet' doesn't allow an argument\n"},
      {"report\n", "keconfig.txt:1: option `report' requires an argument\n"},
      {"Pmin 3\n", "keconfig.txt:1: unrecognised option `Pmin'\n"},
      {"chunk 4096\n", "keconfig.txt:1: unrecognised option `chunk'\n"},
      {"nthreads=33\n", "keconfig.txt:1: out of range argument nthreads 33\n"},
      {"\n# comment\n\t\nchunksize=\t1Kx\n", "keconfig.txt:4: invalid argument chunksize 1Kx\n"},
      {"kmax -5\n", "keconfig.txt:1: invalid argument kmax -5\n"},
      {"quiet\nnthreads=33", "keconfig.txt:2: out of range argument nthreads 33\n", true},
      // A second value is refused, not dropped; a comment may follow the one.
      {"kmin 1 # first\nkmax 1000 2000\n",
       "keconfig.txt:2: option `kmax' takes one value, not `1000' and `2000'\n"},
      {"blocks 5 6 7\n", "keconfig.txt:1: option `blocks' takes one value, not `5' and `6'\n"},
      {"quiet # on\npmin=1e12=2e12\n",
       "keconfig.txt:2: option `pmin' takes one value, not `1e12' and `2e12'\n", true},
      // Every physical line counts, a long comment as one.
      {"\n" + fits + "\r\n \t#" + std::string(300, 'x') + "\n" + fits + " \nPmin 3\n",
       "keconfig.txt:4: line is longer than 127 characters\n", true},
      {fits + "\n" + fits + "x", "keconfig.txt:2: line is longer than 127 characters\n", true},
  };
  for (const auto &c : cases) {
    scratch_dir dir;
    dir.write("keconfig.txt", c.file);
    // With -h, a file error that went unnoticed would end in the help and status 0 instead of
    // starting a sieve. It also shows that file errors take precedence over the help.
    process_result r = kestrel(dir, {"-h"});
    EXPECT_EQ(r.exit_status, 1) << c.file;
    EXPECT_EQ(r.out, c.quiet ? "" : kestrel_banner) << c.file;
    // The order on standard error is fixed: the message, then the banner if quiet had been read,
    // then the hint.
    EXPECT_EQ(r.err, c.message + std::string(c.quiet ? kestrel_banner : "") + hint);
  }
  scratch_dir twin;
  twin.write("meconfig.txt", "\nPmin 3\n");
  process_result m = run_process(MERLIN_CL_PATH, {"merlin-cl", "-h"}, twin);
  EXPECT_EQ(m.err, "meconfig.txt:2: unrecognised option `Pmin'\n"
                   "Try `merlin-cl -h' for more information.\n");
}

// A run of the null application whose workers end at once shows the settled
// range without doing any work.
process_result settle(const scratch_dir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), "kestrel-null");
  return run_process(KESTREL_NULL_PATH, args, dir, {{"KESTREL_NULL_BATCH", "0"}});
}

TEST(ConfigFile, SettingsAndCommandLineOverride) {
  scratch_dir dir;
  dir.write("keconfig.txt", "pmin=1e12 # first\npmax 1000000001000\n");
  // Both bounds are overridden. The file's pmax of 1000000001000 lies below the new pmin of 2e12,
  // so the run could not start if only pmin were taken from the command line.
  process_result r = settle(dir, {"-p", "2e12", "-P", "2000000001000"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("Sieve started: 2000000000000 <= p < 2000000001000\n"), std::string::npos)
      << r.err;
  // The checkpoint is named after pmin as it was typed, 2e12, not after its value 2000000000000.
  EXPECT_TRUE(dir.exists("kecheck2e12.txt"));
  // rfind with position 0 matches only at the start of the text. The count of 2 includes options
  // that the command line then overrides.
  EXPECT_EQ(r.err.rfind("Read 2 options from configuration file `keconfig.txt'\n", 0), 0u) << r.err;

  scratch_dir file_only;
  // A space and a tab both separate a name from its value, like the = above, and a comment line
  // between settings is skipped.
  file_only.write("keconfig.txt", "pmin 1000000\n# none\npmax\t1e9\n");
  r = settle(file_only, {});
  EXPECT_NE(r.err.find("Sieve started: 1000000 <= p < 1000000000\n"), std::string::npos) << r.err;
  EXPECT_TRUE(file_only.exists("kecheck1000000.txt"));
}

TEST(ConfigFile, LongCommentIsSkippedWhole) {
  scratch_dir dir;
  // kmax comes from the file alone, so the comment's tail would show.
  dir.write("keconfig.txt", "kmax 100\n#" + std::string(126, 'x') + "kmax 5\n");
  // Calls run_process directly because the kestrel helper passes no environment. The p range is
  // only 100000 wide, which keeps this real search short.
  process_result r = run_process(KESTREL_CL_PATH,
                                 {"kestrel-cl", "-k", "1", "-N", "100", "-p", "1e12", "-P", "1000000100000"},
                                 dir, {{"POCL_MAX_PTHREAD_COUNT", "2"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // kmax 100 is shown as 101, the next k with k == 1 mod 2 under the default modulus and shift.
  // Had the comment's tail been read, the bound would come from 5.
  EXPECT_NE(r.out.find("kestrel initialized: 1 <= k <= 101, "), std::string::npos) << r.out;
}

TEST(ConfigFile, HelpLineWaitsForTheCommandLine) {
  scratch_dir dir;
  dir.write("keconfig.txt", "help\n");
  // The help asked for in the file is held back until the command line has been parsed, so the bad
  // -C is still reported and only the banner reaches standard output.
  process_result r = kestrel(dir, {"-C", "12q"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kestrel_banner);
  r = kestrel(dir, {});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kestrel_banner + std::string(driver_help) + app_help(false));
}

TEST(Range, DefaultsAndCheckpointNames) {
  // Without -p the start is 3, the end 3 + 10^9 and the checkpoint name has no suffix. 0x10 is
  // read as hexadecimal 16 but stays 0x10 in the file name. 4611686017427387903 + 10^9 is 2^62 -
  // 1; a start one higher is refused in MalformedAndOutOfRangeArguments. Near 2^62 the square root
  // of p is about 2^31, so -Q 1000 keeps the sieving primes few.
  const struct {
    std::vector<std::string> args;
    const char *started, *file;
    // Whether the notice about the default pmax is expected. It is compared both ways, so a notice
    // printed although -P was given fails as well.
    bool defaulted;
  } cases[] = {
      // One option that moves no bound: no arguments at all is the hint.
      {{"-q"}, "Sieve started: 3 <= p < 1000000003\n", "kecheck.txt", true},
      {{"--pmin=0x10", "-P", "1e6"}, "Sieve started: 16 <= p < 1000000\n", "kecheck0x10.txt",
       false},
      {{"-p", "4611686017427387903", "-Q", "1000"},
       "Sieve started: 4611686017427387903 <= p < 4611686018427387903\n",
       "kecheck4611686017427387903.txt", true},
      {{"-p", "1e12", "-P", "4096p", "-Q", "1000"},
       "Sieve started: 1000000000000 <= p < 4611686018427387904\n", "kecheck1e12.txt", false},
  };
  for (const auto &c : cases) {
    scratch_dir dir;
    process_result r = settle(dir, c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(c.started), std::string::npos) << r.err;
    bool defaulted =
        r.err.find("pmax not specified, using default pmax = pmin + 1e9\n") != std::string::npos;
    EXPECT_EQ(defaulted, c.defaulted) << r.err;
    EXPECT_TRUE(dir.exists(c.file)) << c.file;
  }
}

}  // namespace
