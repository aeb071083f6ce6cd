// A whole run on the fake platform, memory running out included.
#include "cli/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "tests/allocations_left.h"
#include "tests/fake_platform.h"

namespace reapit {
namespace {

// Returns what `run` printed, given a fresh copy of `args` after the tool's
// name; `allowed` allocations succeed while it runs, and no more.
std::string Printed(const std::vector<std::string>& args, std::int64_t allowed,
                    const std::function<int(int, char**, std::FILE*)>& run) {
  std::vector<std::string> copies = {"reapit"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(copies.size());
  for (std::string& copy : copies) argv.push_back(copy.data());
  std::FILE* out = std::tmpfile();
  if (out == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return {};
  }
  allocations_left = allowed;
  const int status = run(static_cast<int>(argv.size()), argv.data(), out);
  allocations_left = -1;
  EXPECT_EQ(status, 0);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

// None of the files exists, so the report is the same whether memory ran
// out while the command line was read or not: every path, in byte order,
// each once. Only the fake's log tells the two apart.
TEST(RunTest, MemoryRunningOutWhileReadingTheCommandLineStillReportsAll) {
  const std::vector<std::string> args = {"D", "1", "b",   "a b", "a",
                                         "b", "A", "a/c", "\xe9"};
  const std::string all =
      "Gave up without deleting:\n\tD/A\n\tD/a\n\tD/a b\n\tD/a/c\n\tD/b\n"
      "\tD/\xe9\n";
  bool read = false;
  bool ran_out = false;
  // Each round lets one allocation more succeed, until the command line is
  // read; the bound only keeps a fault from looping for ever.
  for (std::int64_t allowed = 0; !read && allowed < 1000; ++allowed) {
    FakePlatform os;
    os.arm_fails = true;
    // So that the fake itself allocates nothing.
    os.calls.reserve(32);
    os.arm_time_left_ms.reserve(32);
    EXPECT_EQ(Printed(args, allowed,
                      [&os](int argc, char** argv, std::FILE* out) {
                        return reapit::Run(argc, argv, os, '/', out);
                      }),
              all)
        << "after " << allowed;
    read = !os.calls.empty();
    ran_out = ran_out || !read;
  }
  EXPECT_TRUE(ran_out);
  EXPECT_TRUE(read);
}

struct WithoutMemoryCase {
  std::vector<std::string> args;
  char separator;
  std::string printed;
};

void PrintTo(const WithoutMemoryCase& c, std::ostream* os) {
  *os << c.args.size() << " arguments";
}

class RunWithoutMemoryTest
    : public ::testing::TestWithParam<WithoutMemoryCase> {};

TEST_P(RunWithoutMemoryTest, PrintsWithNoAllocationAtAll) {
  EXPECT_EQ(Printed(GetParam().args, 0,
                    [](int argc, char** argv, std::FILE* out) {
                      return RunWithoutMemory(argc, argv, GetParam().separator,
                                              out);
                    }),
            GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunWithoutMemoryTest,
    ::testing::Values(WithoutMemoryCase{{}, '/', kUsage},
                      WithoutMemoryCase{{"D", "1"}, '/', kUsage},
                      WithoutMemoryCase{{"D", "0", "a"}, '/', kUsage},
                      WithoutMemoryCase{
                          {"D\\", "2", "b", "a", "b"},
                          '\\',
                          "Gave up without deleting:\n\tD\\\\a\n\tD\\\\b\n"}));

}  // namespace
}  // namespace reapit
