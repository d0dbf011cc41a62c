// The tail a crashed run leaves after the last line feed of its factors
// file, and what opening the file for appending makes of it.
#include <gtest/gtest.h>

#include <string>

#include "search/factors.h"
#include "search/params.h"
#include "tests/process.h"

namespace {

const std::string whole = "20000000000000591 | 111366580419*2^387+1";

struct tail_case {
  const char *name;
  std::string before, after;  // the file before and after it is opened
};

void PrintTo(const tail_case &c, std::ostream *os) { *os << c.name; }

class TornTail : public testing::TestWithParam<tail_case> {};

TEST_P(TornTail, IsCutOffOnlyWhenItIsTheStartOfAFactorLine) {
  const tail_case &c = GetParam();
  scratch_dir dir;
  dir.write("factors.txt", c.before);
  factors_file_open(dir.file("factors.txt").c_str());
  // The next line follows what is kept, whatever was cut.
  EXPECT_TRUE(factors_file_append("3 | 1*2^3+1\n"));
  factors_file_close();
  EXPECT_EQ(dir.read("factors.txt"), c.after + "3 | 1*2^3+1\n");
}

const std::string digits_200(200, '7');

INSTANTIATE_TEST_SUITE_P(
    Tails, TornTail,
    testing::Values(
        tail_case{"empty_file", "", ""},
        tail_case{"whole_lines", whole + "\n" + whole + "\n", whole + "\n" + whole + "\n"},
        tail_case{"only_the_line_feed_missing", whole, whole + "\n"},
        tail_case{"crlf_line_without_its_line_feed", whole + "\r", whole + "\r\n"},
        tail_case{"cut_in_p", whole + "\n2000000000000", whole + "\n"},
        tail_case{"cut_in_the_bar", whole + "\n20000000000000591 |", whole + "\n"},
        tail_case{"cut_in_k", "20000000000000591 | 1113", ""},
        tail_case{"cut_in_n", whole + "\n20000000000000591 | 111366580419*2^38", whole + "\n"},
        tail_case{"cut_before_the_one", whole + "\n20000000000000591 | 111366580419*2^387-",
                  whole + "\n"},
        tail_case{"cut_with_a_carriage_return", whole + "\r\n2000\r", whole + "\r\n"},
        tail_case{"a_note", whole + "\n# to do", whole + "\n# to do\n"},
        tail_case{"numbers_of_another_kind", whole + "\n12 34", whole + "\n12 34\n"},
        tail_case{"longer_than_a_factor_line", whole + "\n" + digits_200,
                  whole + "\n" + digits_200 + "\n"},
        tail_case{"a_whole_line_with_a_large_p", "123456789012345678901234567 | 3*2^5+1",
                  "123456789012345678901234567 | 3*2^5+1\n"}),
    [](const testing::TestParamInfo<tail_case> &info) { return std::string(info.param.name); });

}  // namespace
