// A device that miscomputes: Oclgrind's optimised build of the kernel
// flags primes in which no candidate lies. The run goes on to its end, and
// then tells the count of those flags again and ends with -117.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/search_runs.h"

namespace {

// The ICD library of Debian's oclgrind package, as the package lists it.
std::string oclgrind_library() {
  FILE *list = popen("dpkg -L oclgrind 2>/dev/null", "r");
  if (list == nullptr) return "";
  std::string found;
  char line[4096];
  while (fgets(line, sizeof line, list) != nullptr) {
    std::string path(line);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    const std::string name = "/liboclgrind-rt-icd.so";
    if (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
      found = path;
  }
  pclose(list);
  return found;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

constexpr uint64_t p16 = 20000000000000000ull;

class MiscomputingDevice : public testing::TestWithParam<rectangle> {};

TEST_P(MiscomputingDevice, EndsWithTheCountAndANonZeroStatus) {
  const std::string library = oclgrind_library();
  if (library.empty()) GTEST_SKIP() << "oclgrind is not installed";
  scratch_dir vendors, dir;
  vendors.write("oclgrind.icd", library + "\n");
  rectangle r = GetParam();
  // Past the self-test, which refuses this device before sieving.
  r.env = {{"OCL_ICD_VENDORS", vendors.path}, {"KESTREL_TEST_SKIP_SELFTEST", "1"}};
  const process_result result = run(r, dir);
  ASSERT_EQ(result.signal, 0) << result.err;
  const size_t errors = count_of(result.err, "Computation Error: no candidates found for p=");
  ASSERT_GT(errors, 0u) << "Oclgrind computed this range right: no failing device" << result.err;
  EXPECT_EQ(result.exit_status, -117 & 0xff) << result.err;
  std::string told = "\n";
  told += std::to_string(errors) + " Computation Error";
  if (errors != 1) told += 's';
  told += ": the device flagged primes without a candidate; factors may be missing\n";
  EXPECT_NE(result.err.find(told), std::string::npos) << result.err;
  // It went on to the end of the range.
  EXPECT_NE(result.out.find("Found "), std::string::npos) << result.out;
  EXPECT_FALSE(dir.exists(checkpoint_file(r)));
}

INSTANTIATE_TEST_SUITE_P(
    Oclgrind, MiscomputingDevice,
    testing::Values(rectangle{"proth", false, 1, p16, p16 + 10000, 1, 200000000000ull, 64, 3000, 2,
                              1, {}, {}, 0},
                    rectangle{"twin", true, 1, p16, p16 + 10000, 3, 200000000001ull, 65, 3000, 6,
                              3, {}, {}, 0}),
    [](const testing::TestParamInfo<rectangle> &info) { return std::string(info.param.name); });

}  // namespace
