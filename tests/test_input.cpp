// The input file readers in process: the ranges the scan pass finds, the
// terms the read pass marks, and their messages and statuses, against
// hand-worked expectations.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "tests/input_passes.h"
#include "tests/process.h"

namespace {

using namespace std::string_literals;
using term_set = std::set<std::pair<uint64_t, uint32_t>>;

// The k and n bounds a test hands over as if they were command line options. Zero stands for a
// bound not given, which is why the defaults leave all four to the scan pass; {6, 0, 0, 101} sets
// only kmin and nmax. The sign is never unset: it starts as plus, and a header may overrule it.
struct given_ranges {
  uint64_t kmin = 0, kmax = 0;
  uint32_t nmin = 0, nmax = 0;
  int sign = 1;
};

// What one run of both passes left behind, copied out of the globals so that a test can look at it
// after the bitmaps are freed and params is used again.
struct read_outcome {
  int status = 0;
  std::string out, err;
  search_params params;  // after both passes
  term_set marked;
};

// Turns the bitmaps back into (k, n) pairs by asking term_listed about each slot and n within the
// ranges in params, so it must run while params still holds the values the bitmaps were built
// with. Slot s stands for k = (kmin_quot + s) * modulus + modshift: with modulus 2, modshift 1 and
// kmin_quot 2, slot 0 is k = 5 and slot 1 is k = 7.
term_set marked_terms() {
  term_set marked;
  // A refused file may leave no bitmaps at all; that reads as an empty set, not as an error.
  if (terms.bits == nullptr) return marked;
  // n is 64 bits wide though nmax has 32: a 32-bit counter would wrap to 0 after 4294967295 and
  // the loop would not end for that nmax.
  for (uint64_t n = params.nmin; n <= params.nmax; n++)
    for (uint64_t slot = 0; slot <= params.kmax_quot - params.kmin_quot; slot++)
      if (term_listed(slot, (uint32_t)n))
        marked.insert({(params.kmin_quot + slot) * params.modulus + params.modshift, (uint32_t)n});
  return marked;
}

// Runs both passes over text as a real file and returns the result, with the file's name replaced
// by F in the messages. The class of k is 1 mod 2, or 3 mod 6 for a twin search, so expected terms
// must have odd k, or k = 6a + 3. The steps share the globals params and terms: set params, run
// the passes, collect the marks, then free.
read_outcome read_text(const std::string &text, bool twin, given_ranges given = {}) {
  scratch_dir dir;
  dir.write("input.txt", text);
  std::string name = dir.file("input.txt");
  // params is a global shared by the tests; starting from a fresh value keeps the ranges and sign
  // found by an earlier test out of this one.
  params = search_params{};
  params.twin = twin;
  params.modulus = twin ? 6 : 2;
  params.modshift = twin ? 3 : 1;
  params.kmin = given.kmin;
  params.kmax = given.kmax;
  params.nmin = given.nmin;
  params.nmax = given.nmax;
  params.search_sign = given.sign;
  // Points into the local name, which therefore has to outlive both passes.
  params.input = name.c_str();
  read_outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The argument is true only when all four bounds are nonzero, and then the scan pass is left
  // out. A single missing bound is enough to make it run.
  outcome.status =
      read_input_passes(params.kmin && params.kmax && params.nmin && params.nmax);
  // Nonfatal on purpose of flow: the function goes on to end both captures, which a return here
  // would leave open. The status -1 is kept apart from the file errors the tests expect, such as
  // -140.
  EXPECT_NE(outcome.status, -1) << "ranges out of order";
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  // Must come before term_bitmaps_free below, and before params changes, since it reads both
  // globals.
  outcome.marked = marked_terms();
  outcome.params = params;
  // The copy would otherwise carry a pointer into name, which is gone once this function returns.
  outcome.params.input = nullptr;
  term_bitmaps_free();
  // Messages name the file; the tests compare them with this fixed name.
  for (std::string *s : {&outcome.out, &outcome.err})
    for (size_t at; (at = s->find(name)) != std::string::npos;)
      *s = s->substr(0, at) + "F" + s->substr(at + name.size());
  return outcome;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A header's bracket holds the first n of its block and each later line the distance from the n
// before it. So k = 5 has 100, 100 + 2 = 102 and 102 + 10 = 112, and k = 7 starts afresh with 90
// and 90 + 1 = 91.
const char *two_blocks = "ABCD 5*2^$a+1 [100]\n2\n10\nABCD 7*2^$a+1 [90]\n1\n";
const term_set two_block_terms = {{5, 100}, {5, 102}, {5, 112}, {7, 90}, {7, 91}};

TEST(AbcdFile, TwoBlocksGiveTheirRangesAndTerms) {
  read_outcome r = read_text(two_blocks, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Scanning ABCD file...\nFound K's from 5 to 7.\nFound N's from 90 to 113.\n"
            "Reading ABCD file.\nRead 5 terms from ABCD format input file `F'\n");
  EXPECT_EQ(r.params.kmin, 5u);
  EXPECT_EQ(r.params.kmax, 7u);
  EXPECT_EQ(r.params.nmin, 90u);
  // One more than the largest n in the file, 112; the scan's upper bound for n lies one past the
  // last term throughout these tests.
  EXPECT_EQ(r.params.nmax, 113u);
  EXPECT_EQ(r.params.search_sign, 1);
  EXPECT_EQ(r.marked, two_block_terms);
}

// given_sign is the sign set before reading, sign the one params must hold afterwards. The two
// differ in both cases, so a reader that kept the given sign would fail.
struct sign_case {
  const char *name;
  const char *text;
  int given_sign, sign;
};

class AbcdSign : public testing::TestWithParam<sign_case> {};

TEST_P(AbcdSign, FirstHeaderDecides) {
  given_ranges given;
  given.sign = GetParam().given_sign;
  read_outcome r = read_text(GetParam().text, false, given);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.params.search_sign, GetParam().sign);
}

INSTANTIATE_TEST_SUITE_P(
    Signs, AbcdSign,
    testing::Values(
        sign_case{"minus_without_riesel", "ABCD 5*2^$a-1 [100]\n2\nABCD 7*2^$a-1 [90]\n", 1, -1},
        sign_case{"plus_over_riesel", "ABCD 5*2^$a+1 [100]\n2\n", -1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The first header still gives the sign, whatever the option says.
TEST(AbcdFile, AllRangesGivenSkipTheScanButNotTheHeader) {
  read_outcome r = read_text(two_blocks, false, {5, 7, 90, 105, -1});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared: the missing "Scanning" and "Found" lines are what shows that the
  // scan pass did not run.
  EXPECT_EQ(r.out, "Opening file F\nReading ABCD file.\nRead 5 terms from ABCD format input file `F'\n");
  EXPECT_EQ(r.params.search_sign, 1);
  // n = 112 lies beyond the given bound: counted, not marked.
  EXPECT_EQ(r.marked, (term_set{{5, 100}, {5, 102}, {7, 90}, {7, 91}}));
}

TEST(AbcdFile, NarrowerOptionsCountButDoNotMarkTermsOutside) {
  // Only kmin and nmax are given, so the scan still runs and supplies kmax = 7 and nmin = 90. All
  // three terms of k = 5 fall below kmin, yet they stay in the count of 5.
  read_outcome r = read_text(two_blocks, false, {6, 0, 0, 101});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.params.kmin, 7u);  // 6 moved into the class
  EXPECT_EQ(r.params.nmax, 101u);
  EXPECT_TRUE(has(r.out, "Read 5 terms")) << r.out;
  EXPECT_EQ(r.marked, (term_set{{7, 90}, {7, 91}}));
}

// One file with an unusual layout, and how far each pass gets in it. nmax tells where the scan
// ended, the count in read_line where the read pass ended, and the two need not agree. In
// empty_line_in_block the scan stops after n = 102, giving 103, while the read pass counts all 5
// terms.
struct layout_case {
  const char *name;
  std::string text;
  bool twin;
  uint32_t nmax;  // as found by the scan pass
  const char *read_line;
  term_set marked;
};

class Layout : public testing::TestWithParam<layout_case> {};

// Status 0 is required in each case: a file that ends early by its layout still gives the terms
// before that point.
TEST_P(Layout, EndsWhereTheFormatSays) {
  const layout_case &c = GetParam();
  read_outcome r = read_text(c.text, c.twin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.params.nmax, c.nmax);
  EXPECT_TRUE(has(r.out, c.read_line)) << r.out;
  EXPECT_EQ(r.marked, c.marked);
}

// In the twin cases the differences add to a, not to n: [4] followed by 3 gives a = 4 and 7, so k
// = 6 * 4 + 3 = 27 and 6 * 7 + 3 = 45. The s suffix on the binary case matters too: without it the
// std::string would end at the \0 and the header after it would never be in the file.
INSTANTIATE_TEST_SUITE_P(
    Files, Layout,
    testing::Values(
        // The scan looks for a header after the empty line and ends; the
        // read pass passes over it, but 105 and k = 7 lie outside the ranges.
        layout_case{"empty_line_in_block", "ABCD 5*2^$a+1 [100]\n2\n\n3\nABCD 7*2^$a+1 [90]\n1\n",
                    false, 103, "Read 5 terms", {{5, 100}, {5, 102}}},
        // The scan skips white space before a header, the Proth read pass does not.
        layout_case{"blank_before_header", "ABCD 5*2^$a+1 [100]\n2\n ABCD 7*2^$a+1 [90]\n1\n", false,
                    103, "Read 2 terms", {{5, 100}, {5, 102}}},
        layout_case{"blank_before_difference", "ABCD 5*2^$a+1 [100]\n 2\n", false, 101,
                    "Read 1 terms", {{5, 100}}},
        layout_case{"no_final_line_feed", "ABCD 5*2^$a+1 [100]\n2\n10", false, 113,
                    "Read 3 terms", {{5, 100}, {5, 102}, {5, 112}}},
        layout_case{"crlf", "ABCD 5*2^$a+1 [100]\r\n2\r\n10\r\nABCD 7*2^$a+1 [90]\r\n1\r\n", false,
                    113, "Read 5 terms", two_block_terms},
        layout_case{"text_after_the_header", "ABCD 5*2^$a+1 [100] from x\n2\n10\n", false, 113,
                    "Read 3 terms", {{5, 100}, {5, 102}, {5, 112}}},
        layout_case{"blanks_after_numbers", "ABCD 5*2^$a+1 [100]\n2 \t\n10  \r\n", false, 113,
                    "Read 3 terms", {{5, 100}, {5, 102}, {5, 112}}},
        layout_case{"cr_only", "ABCD 5*2^$a+1 [100]\r2\r10\rABCD 7*2^$a+1 [90]\r1\r", false, 113,
                    "Read 5 terms", two_block_terms},
        layout_case{"cr_only_without_final_line_end", "ABCD 5*2^$a+1 [100]\r2\r10", false, 113,
                    "Read 3 terms", {{5, 100}, {5, 102}, {5, 112}}},
        layout_case{"newpgen_cr_only", "1000:P:1:2:1\r5 100\r7 90\r11 95\r", false, 101,
                    "Read 3 terms", {{5, 100}, {7, 90}, {11, 95}}},
        layout_case{"newpgen_blank_lines_and_blanks", "1000:P:1:2:1 \n\n 5\t100 \n\n7 90\n", false,
                    101, "Read 2 terms", {{5, 100}, {7, 90}}},
        layout_case{"twin_cr_only",
                    "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [4]\r3\r"
                    "ABCD (6*$a+3)*2^90+1 & (6*$a+3)*2^90-1 [2]\r1\r",
                    true, 101, "Read 4 terms", {{27, 100}, {45, 100}, {15, 90}, {21, 90}}},
        layout_case{"binary_junk_ends_the_file",
                    "ABCD 5*2^$a+1 [100]\n2\n\x01\xff\0ABCD 7*2^$a+1 [90]\n"s,
                    false, 103, "Read 2 terms", {{5, 100}, {5, 102}}},
        // Twin: k = 6a + 3, n fixed per block; the read pass skips blanks before a header.
        layout_case{"twin_blocks",
                    "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [4]\n3\n\n"
                    "  ABCD (6*$a+3)*2^90+1 & (6*$a+3)*2^90-1 [2]\n1\n",
                    true, 101, "Read 4 terms", {{27, 100}, {45, 100}, {15, 90}, {21, 90}}},
        layout_case{"newpgen_no_final_line_feed", "1000:P:1:2:1\n5 100\n7 90\n11 95", false, 101,
                    "Read 3 terms", {{5, 100}, {7, 90}, {11, 95}}},
        layout_case{"newpgen_crlf", "1000:T:0:2:3\r\n9 100\r\n15 90\r\n", true, 101, "Read 2 terms",
                    {{9, 100}, {15, 90}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Either would mark the slot of the member below, 7, which the file does not list.
TEST(InputFile, KOutsideTheClassMarksNothingAndIsCounted) {
  // Both texts list k = 8 at n = 100 and 101. Rounded down into the class, (8 - 1) / 2 = 3 would
  // lead to 3 * 2 + 1 = 7, which lies inside the range 5 to 9 and would show up in the marks.
  for (const char *text : {"ABCD 5*2^$a+1 [100]\nABCD 8*2^$a+1 [100]\n1\nABCD 9*2^$a+1 [100]\n",
                           "1000:P:1:2:1\n5 100\n8 100\n8 101\n9 100\n"}) {
    read_outcome r = read_text(text, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.marked, (term_set{{5, 100}, {9, 100}})) << text;
    // The two terms are n = 100 and 101 of k = 8. In the ABCD text one is the header's own and one
    // comes from the difference line, so both places have to count.
    EXPECT_EQ(r.err, "Input file `F': 2 terms with k not in the class 1 mod 2, not searched\n");
  }
}

struct line_end_case {
  const char *name;
  const char *end;
  bool newpgen;
};

class LineEnds : public testing::TestWithParam<line_end_case> {};

// Files long enough for the readers' quick paths over the buffer.
TEST_P(LineEnds, AllReadTheSameTerms) {
  // Builds one set of 5000 terms, writes it in the format and with the line end of the case, and
  // expects the same set back with nothing on standard error.
  const line_end_case &c = GetParam();
  term_set listed;
  // The multipliers scatter the terms while keeping them reproducible: i = 0 gives (1, 1000), i =
  // 1 gives (3835, 1229). The k pattern repeats after 3001 steps and the n pattern after 500, so
  // the first 5000 pairs are all different. From i = 3001 on, k values come round again, which
  // gives 1999 of the ABCD blocks a difference line.
  for (uint64_t i = 0; listed.size() < 5000; i++)
    listed.insert({1 + 2 * (i * 7919 % 3001), 1000 + (uint32_t)(i * 104729 % 500)});
  std::string text = c.newpgen ? "1000:P:1:2:1"s + c.end : "";
  // No listed k is 0, so the first term always opens a block with a header.
  uint64_t k = 0;
  uint32_t n = 0;
  // The set is ordered by k, then n. ABCD output relies on it: the terms of one k lie together
  // under a single header, and tn - n is never negative.
  for (const auto &[tk, tn] : listed) {
    if (c.newpgen)
      text += std::to_string(tk) + " " + std::to_string(tn) + c.end;
    else if (tk != k)
      text += "ABCD " + std::to_string(tk) + "*2^$a+1 [" + std::to_string(tn) + "]" + c.end;
    else
      text += std::to_string(tn - n) + c.end;
    k = tk;
    n = tn;
  }
  read_outcome r = read_text(text, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.marked, listed);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LineEnds,
    testing::Values(line_end_case{"abcd_lf", "\n", false}, line_end_case{"abcd_crlf", "\r\n", false},
                    line_end_case{"abcd_cr", "\r", false}, line_end_case{"newpgen_lf", "\n", true},
                    line_end_case{"newpgen_crlf", "\r\n", true},
                    line_end_case{"newpgen_cr", "\r", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A file with a malformed line in the middle. Reading ends there without an error status, and
// marked holds the terms of the lines before it.
struct stop_case {
  const char *name;
  std::string text;
  bool twin;
  uint64_t line;  // where reading stops
  term_set marked;
};

class StopsAtTheLine : public testing::TestWithParam<stop_case> {};

// A line that is not what its place needs is not read as part of it.
TEST_P(StopsAtTheLine, OfWhatIsNotATermOrHeader) {
  const stop_case &c = GetParam();
  read_outcome r = read_text(c.text, c.twin);
  ASSERT_EQ(r.status, 0) << r.err;
  // The faulty line gives nothing, not even its readable start: "2 8" after n = 100 must not mark
  // 102, and "15" alone must not take the 100 of the next line as its n.
  EXPECT_EQ(r.marked, c.marked);
  EXPECT_TRUE(has(r.err, "Input file `F': reading stopped at line " + std::to_string(c.line) +
                             ", the rest of the file is not searched\n"))
      << r.err;
}

// The \0 case needs its s suffix, or the text would end in front of the NUL and the line would
// look like an unended "2".
INSTANTIATE_TEST_SUITE_P(
    Files, StopsAtTheLine,
    testing::Values(
        stop_case{"difference_and_number", "ABCD 5*2^$a+1 [100]\n2 8\n1\n", false, 2, {{5, 100}}},
        stop_case{"difference_and_letter", "ABCD 5*2^$a+1 [100]\n1\n2x\n1\n", false, 3,
                  {{5, 100}, {5, 101}}},
        stop_case{"difference_and_nul", "ABCD 5*2^$a+1 [100]\n2\0\n1\n"s, false, 2, {{5, 100}}},
        stop_case{"twin_difference_and_number",
                  "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [4]\n3 1\n", true, 2, {{27, 100}}},
        stop_case{"header_of_another_sign_character",
                  "ABCD 5*2^$a+1 [100]\nABCD 7*2^$a*1 [100]\n", false, 2, {{5, 100}}},
        // Read across the line end, 101 and 1011 would make a term no one listed.
        stop_case{"newpgen_three_numbers", "1000:P:1:2:1\n5 100\n1005 100 101\n1011 99\n", false,
                  3, {{5, 100}}},
        stop_case{"newpgen_pair_and_letter", "1000:P:1:2:1\n5 100\n7 100x\n", false, 3,
                  {{5, 100}}},
        stop_case{"newpgen_number_alone", "1000:T:0:2:3\n9 100\n15\n100\n", true, 3,
                  {{9, 100}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct unended_case {
  const char *name;
  std::string text;
  bool twin;
  uint64_t line;  // the last line, without its line end
  term_set marked;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It shows a case by its name where the default would dump the bytes of the struct.
void PrintTo(const unended_case &c, std::ostream *os) { *os << c.name; }

class UnendedLastLine : public testing::TestWithParam<unended_case> {};

// Files made by hand often lack the last line feed: read whole, and said
// once, whatever the format or the other line ends.
TEST_P(UnendedLastLine, IsReadAndToldOnce) {
  const unended_case &c = GetParam();
  read_outcome r = read_text(c.text, c.twin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.marked, c.marked);
  // Comparing the whole of standard error is what proves "once": no ranges are given, so both
  // passes read the file, and a second message from either would fail here.
  EXPECT_EQ(r.err, "Input file `F': the last line, " + std::to_string(c.line) +
                       ", has no line feed\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnendedLastLine,
    testing::Values(
        unended_case{"newpgen", "1000:P:1:2:1\n5 100\n7 90", false, 3, {{5, 100}, {7, 90}}},
        unended_case{"newpgen_twin_crlf", "1000:T:0:2:3\r\n9 100\r\n15 100", true, 3,
                     {{9, 100}, {15, 100}}},
        unended_case{"abcd_cr_only", "ABCD 5*2^$a+1 [100]\r2\r1", false, 3,
                     {{5, 100}, {5, 102}, {5, 103}}},
        unended_case{"abcd_last_header", "ABCD 5*2^$a+1 [100]\nABCD 7*2^$a+1 [90]", false, 2,
                     {{5, 100}, {7, 90}}},
        unended_case{"twin_abcd_header_alone", "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [4]",
                     true, 1, {{27, 100}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The mode is the last field of a NewPGen header. 1 and 257 share their low byte, as do -1 and
// 255, and each pair must give the same sign. Since a real sign is 1 or -1, 0 is free to mark a
// refusal.
struct mode_case {
  int32_t mode;
  int sign;  // 0: refused
};

class NewPgenMode : public testing::TestWithParam<mode_case> {};

TEST_P(NewPgenMode, SetsTheSignOrIsRefused) {
  std::string text = "1000:P:1:2:" + std::to_string(GetParam().mode) + "\n5 100\n7 90\n";
  read_outcome r = read_text(text, false);
  if (GetParam().sign == 0) {
    EXPECT_EQ(r.status, -140);
    EXPECT_EQ(r.err, "Invalid header in input file `F'\n");
    // A refused header leaves no ranges or terms to compare, so the checks below do not apply.
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.params.search_sign, GetParam().sign);
  EXPECT_EQ(r.params.input_format, file_format::newpgen);
  EXPECT_EQ(r.out, "Found K's from 5 to 7.\nFound N's from 90 to 101.\n"
                   "Read 2 terms from NewPGen format input file `F'\n");
  EXPECT_EQ(r.marked, (term_set{{5, 100}, {7, 90}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, NewPgenMode,
                         testing::Values(mode_case{1, 1}, mode_case{257, 1}, mode_case{-1, -1},
                                         mode_case{255, -1}, mode_case{2, 0}, mode_case{0, 0}));

// Unlike in ABCD files, a term outside the given ranges is left out of the count as well as the
// marks: (5, 100) misses both kmin = 6 and nmax = 98, so 2 of the 3 lines are counted. The missing
// kmax and nmin come from the scan.
TEST(NewPgenFile, TermsOutsideTheRangesAreNotCounted) {
  read_outcome r = read_text("1000:P:1:2:1\n5 100\n7 90\n9 95\n", false, {6, 0, 0, 98});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Read 2 terms")) << r.out;
  EXPECT_EQ(r.marked, (term_set{{7, 90}, {9, 95}}));
}

// A file that must be refused, with the exact status and the whole of standard error. given stays
// last with a default, so only the case that skips the scan has to spell it out.
struct refusal_case {
  const char *name;
  std::string text;
  bool twin;
  int status;
  const char *err;
  given_ranges given = {};
};

class Refused : public testing::TestWithParam<refusal_case> {};

TEST_P(Refused, WithItsMessageAndStatus) {
  const refusal_case &c = GetParam();
  read_outcome r = read_text(c.text, c.twin, c.given);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
}

// The size cases sit just past a limit, where cutting the number would give a plausible one. Mode
// 4294967297 cut to 32 bits is the valid mode 1; n = 100 + 2 + 4294967195 = 4294967297 would wrap
// to 1; the twin a, 18446744073709551615 + 1, would wrap to 0. The junk literal is split after
// \x7f because the E of ELF is a hex digit and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    testing::Values(
        refusal_case{"empty", "", false, -140, "Invalid header in input file `F'\n"},
        refusal_case{"truncated_header", "ABCD 5*2", false, -140, "Invalid header in input file `F'\n"},
        refusal_case{"junk", "\x7f" "ELF\x02\x01", false, -140, "Invalid header in input file `F'\n"},
        refusal_case{"twin_header_with_two_n", "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^101-1 [4]\n", true,
                     -140, "Invalid header in input file `F'\n"},
        refusal_case{"proth_file_in_twin_search", "ABCD 5*2^$a+1 [100]\n", true, -140,
                     "Invalid header in input file `F'\n"},
        refusal_case{"newpgen_without_data", "1000:P:1:2:1\n", false, -140,
                     "Invalid line 2 in input file `F'\n"},
        refusal_case{"newpgen_second_line_junk", "1000:T:1:2:3\nx 5\n", true, -140,
                     "Invalid line 2 in input file `F'\n"},
        // The header is the whole first line.
        refusal_case{"newpgen_blank_line_first", "\n1000:P:1:2:1\n5 100\n", false, -140,
                     "Invalid header in input file `F'\n"},
        refusal_case{"newpgen_mode_on_the_next_line", "1000:P:1:2:\n1\n5 100\n", false, -140,
                     "Invalid header in input file `F'\n"},
        refusal_case{"newpgen_term_on_the_header_line", "1000:P:1:2:1 5 100\n7 100\n", false,
                     -140, "Invalid header in input file `F'\n"},
        refusal_case{"newpgen_twin_blank_lines_first", "\n\n1000:T:0:2:3\n9 100\n", true, -140,
                     "Invalid header in input file `F'\n"},
        // One sign for the whole file, whichever pass finds the other.
        refusal_case{"abcd_plus_then_minus", "ABCD 5*2^$a+1 [100]\n2\nABCD 7*2^$a-1 [90]\n", false,
                     -140, "Sign differs from the first header's on line 3 of input file `F'\n"},
        refusal_case{"abcd_minus_then_plus_all_ranges_given",
                     "ABCD 5*2^$a-1 [100]\nABCD 7*2^$a+1 [90]\n", false, -140,
                     "Sign differs from the first header's on line 2 of input file `F'\n",
                     {5, 7, 90, 101}},
        refusal_case{"abcd_first_sign_character_not_a_sign", "ABCD 5*2^$a*1 [100]\n", false, -140,
                     "Invalid header in input file `F'\n"},
        refusal_case{"k_of_21_digits", "ABCD 5*2^$a+1 [100]\n2\nABCD 100000000000000000000*2^$a+1 [9]\n",
                     false, -140, "Number too large on line 3 of input file `F'\n"},
        refusal_case{"difference_of_33_bits", "ABCD 5*2^$a+1 [100]\n4294967296\n", false, -140,
                     "Number too large on line 2 of input file `F'\n"},
        refusal_case{"n_carried_past_32_bits", "ABCD 5*2^$a+1 [100]\n2\n4294967195\n", false, -140,
                     "Number too large on line 3 of input file `F'\n"},
        refusal_case{"twin_a_carried_past_64_bits",
                     "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [18446744073709551615]\n1\n", true, -140,
                     "Number too large on line 2 of input file `F'\n"},
        refusal_case{"newpgen_n_of_33_bits", "1000:P:1:2:1\n5 100\n7 4294967296\n", false, -140,
                     "Number too large on line 3 of input file `F'\n"},
        refusal_case{"newpgen_mode_of_33_bits", "1000:P:1:2:4294967297\n5 100\n", false, -140,
                     "Number too large on line 1 of input file `F'\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Calls the scan pass directly, since read_text always creates its file. The status -108 for a
// file that cannot be opened differs from the -140 of one that cannot be read or understood.
TEST(InputFile, MissingFileGivesTheSystemsMessage) {
  params = search_params{};
  params.modulus = 2;
  params.modshift = 1;
  params.input = "/nonexistent/input.txt";
  input_stream in;
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_input_file(in, false), -108);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "/nonexistent/input.txt: No such file or directory\n");
}

// On Linux a directory can be opened for reading and only the read itself fails, so this reaches
// the read error and not the message of a missing file. dir has to live through the scan because
// params.input points into its path.
TEST(InputFile, ADirectoryIsAReadError) {
  scratch_dir dir;
  params = search_params{};
  params.modulus = 2;
  params.modshift = 1;
  params.input = dir.path.c_str();
  input_stream in;
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_input_file(in, false), -140);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error reading input file `" + dir.path + "'\n");
}

// There are 4294967294 values of n and 103079215104 = 3 * 2^35 slots. At one bit for each pair
// that is close to 3 * 2^67 bits, or 3 * 2^64 bytes, which no 64-bit size can hold; a wrapped
// product would pass for a smaller request.
TEST(TermBitmaps, ASizeBeyond64BitsIsRefusedBeforeAllocating) {
  params = search_params{};
  params.nmin = 1;
  params.nmax = 4294967294u;
  params.kmin_quot = 0;
  params.kmax_quot = 103079215103ull;  // k range just under 3*2^36 with modulus 2
  uint64_t bytes;
  EXPECT_FALSE(term_bitmaps_bytes(&bytes));
  // Cleared first so that the ENOMEM seen below can only come from this call.
  errno = 0;
  EXPECT_FALSE(term_bitmaps_alloc(0));
  EXPECT_EQ(errno, ENOMEM);
  // bits must stay null after a refusal, as marked_terms takes null to mean that there is nothing
  // to read.
  EXPECT_EQ(terms.bits, nullptr);
}

}  // namespace
