// The install of the build into a prefix of its own: the four programs, the
// installed kestrel-cl runs the demonstration range to the brute force's
// factors, and the manual pages are well formed and name every option the
// help lists; they are compressed as Debian wants them. The Debian package
// holds the same, its programs stripped, and declares the libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/search_runs.h"

namespace {

struct prefix_dir {
  std::string path;
  prefix_dir() {
    char name[] = "/tmp/kestrel-install-XXXXXX";
    path = mkdtemp(name);
  }
  ~prefix_dir() { std::filesystem::remove_all(path); }
};

bool executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The long option names of a help text: "--name" where it starts an entry.
std::set<std::string> long_options(const std::string &help) {
  std::set<std::string> names;
  const std::regex entry("(^|\\n)(-[A-Za-z] )?\\s*--([a-z-]+)");
  for (auto m = std::sregex_iterator(help.begin(), help.end(), entry); m != std::sregex_iterator();
       ++m)
    names.insert((*m)[3]);
  return names;
}

class Install : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix = new prefix_dir;
    scratch_dir dir;
    installed = run_process(CMAKE_COMMAND_PATH,
                            {"cmake", "--install", KESTREL_BUILD_DIR, "--prefix", prefix->path}, dir);
  }
  static void TearDownTestSuite() {
    delete prefix;
    prefix = nullptr;
  }
  static std::string bin(const std::string &program) { return prefix->path + "/bin/" + program; }
  static std::string man(const std::string &program) {
    return prefix->path + "/share/man/man1/" + program + ".1.gz";
  }
  // The page's text, by gzip itself.
  static std::string man_text(const std::string &program, const scratch_dir &dir) {
    process_result r = run_process(GZIP_PATH, {"gzip", "-dc", man(program)}, dir);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  static prefix_dir *prefix;
  static process_result installed;
};

prefix_dir *Install::prefix = nullptr;
process_result Install::installed;

TEST_F(Install, PutsTheProgramsAndManualPagesUnderThePrefix) {
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  for (const char *program : {"kestrel-cl", "merlin-cl", "kestrel-cl-boinc", "merlin-cl-boinc"})
    EXPECT_TRUE(executable(bin(program))) << bin(program);
  for (const char *program : {"kestrel-cl", "merlin-cl"})
    EXPECT_TRUE(std::filesystem::is_regular_file(man(program))) << man(program);
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix->path + "/share/doc/kestrel/README.md"));
}

// The README's demonstration: 42 factors in a second or two.
TEST_F(Install, TheInstalledProgramRunsTheDemonstration) {
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  const rectangle demo = {"demo",   false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                          200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  const std::vector<std::string> expected = reference(demo);
  ASSERT_EQ(expected.size(), 42u);
  scratch_dir dir;
  process_result r = run_process(bin("kestrel-cl"),
                                 {"kestrel-cl", "-p", "2e16", "-P", "20000000001000000", "-k", "1",
                                  "-K", "2e11", "-n", "64", "-N", "3000"},
                                 dir, device_env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("Found 42 factors\n"), std::string::npos) << r.out;
  EXPECT_EQ(sorted_lines(dir.read("kefactors.txt")), expected);
}

// Each page formats without a warning, names every long option of its
// program's help (merlin-cl's has no -R) and the program's version.
TEST_F(Install, TheManualPagesHoldEveryOptionOfTheHelp) {
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  for (const char *program : {"kestrel-cl", "merlin-cl"}) {
    scratch_dir dir;
    process_result help = run_process(bin(program), {program, "-h"}, dir);
    ASSERT_EQ(help.exit_status, 0) << help.err;
    const std::set<std::string> options = long_options(help.out);
    ASSERT_GE(options.size(), 30u) << help.out;
    const std::string source = man_text(program, dir);
    // The page's footer names the version the program says it is.
    process_result version = run_process(bin(program), {program, "--version"}, dir);
    std::smatch number;
    ASSERT_TRUE(std::regex_search(version.out, number, std::regex("version (\\S+)"))) << version.out;
    const std::string title = source.substr(0, source.find('\n'));
    EXPECT_NE(title.find("\"kestrel " + number[1].str() + "\""), std::string::npos) << title;
    dir.write("page.1", source);
    process_result text = run_process(
        GROFF_PATH, {"groff", "-man", "-ww", "-rHY=0", "-Tascii", "-P-cbou", dir.file("page.1")},
        dir);
    ASSERT_EQ(text.exit_status, 0) << text.err;
    EXPECT_EQ(text.err, "") << program;
    const std::string &page = text.out;
    for (const std::string &name : options)
      EXPECT_NE(page.find("--" + name), std::string::npos) << program << ": --" << name;
    EXPECT_EQ(page.find("--riesel") != std::string::npos, std::string(program) == "kestrel-cl");
  }
}

// gzip -9n: the tree's page, at the best compression, with neither the
// file's name nor its time in the header (RFC 1952), so a page always gives
// the same bytes.
TEST_F(Install, TheManualPagesAreCompressedWithoutNameOrTime) {
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  for (const char *program : {"kestrel-cl", "merlin-cl"}) {
    const std::string gz = read_file(man(program));
    ASSERT_GE(gz.size(), 18u) << program;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(gz[i]); };
    EXPECT_EQ(byte(0), 0x1f) << program;
    EXPECT_EQ(byte(1), 0x8b) << program;
    EXPECT_EQ(byte(2), 8) << program;                 // deflate
    EXPECT_EQ(byte(3) & 0x08, 0) << program;          // no file name
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << program;  // no time
    EXPECT_EQ(byte(8), 2) << program;                 // the best compression
    scratch_dir dir;
    EXPECT_EQ(man_text(program, dir), read_file(std::string(MAN_SOURCE_DIR) + "/" + program + ".1"))
        << program;
  }
}

// The OpenCL ICD loader and the BOINC libraries are required; PoCL, a CPU
// device, only recommended, beside any other OpenCL driver.
TEST(Package, TheDebianPackageDeclaresItsLibraries) {
  prefix_dir packages;
  scratch_dir dir;
  process_result made = run_process(CPACK_COMMAND_PATH,
                                    {"cpack", "-G", "DEB", "--config",
                                     std::string(KESTREL_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                     packages.path},
                                    dir);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  std::string deb;
  for (const auto &entry : std::filesystem::directory_iterator(packages.path))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << made.out;
  auto field = [&](const char *name) {
    process_result r = run_process(DPKG_DEB_PATH, {"dpkg-deb", "-f", deb, name}, dir);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  };
  const std::string depends = field("Depends"), recommends = field("Recommends");
  EXPECT_NE(depends.find("ocl-icd-libopencl1 | "), std::string::npos) << depends;
  EXPECT_NE(depends.find("libboinc"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("pocl"), std::string::npos) << depends;
  EXPECT_EQ(recommends, "pocl-opencl-icd | opencl-icd\n");
  process_result contents = run_process(DPKG_DEB_PATH, {"dpkg-deb", "-c", deb}, dir);
  for (const char *file : {"/bin/kestrel-cl\n", "/bin/merlin-cl\n", "/bin/kestrel-cl-boinc\n",
                           "/bin/merlin-cl-boinc\n", "/man1/kestrel-cl.1.gz\n",
                           "/man1/merlin-cl.1.gz\n"})
    EXPECT_NE(contents.out.find(file), std::string::npos) << file << "\n" << contents.out;
  // Stripped: no symbol table left in a program.
  const std::string root = packages.path + "/root";
  process_result unpacked = run_process(DPKG_DEB_PATH, {"dpkg-deb", "-x", deb, root}, dir);
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
  for (const char *program : {"kestrel-cl", "merlin-cl", "kestrel-cl-boinc", "merlin-cl-boinc"}) {
    process_result sections =
        run_process(READELF_PATH, {"readelf", "-S", "-W", root + "/usr/bin/" + program}, dir);
    ASSERT_EQ(sections.exit_status, 0) << sections.err;
    EXPECT_NE(sections.out.find(".text"), std::string::npos) << program;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program;
  }
}

}  // namespace
