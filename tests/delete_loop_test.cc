// The loop against the fake platform: passes, waits and how a run ends.
#include "engine/delete_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_platform.h"

namespace reapit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeleteLoopTest : public ::testing::Test {
 protected:
  void Run(WaitLimit limit) { DeleteAndWait(os_, "D", pending_, limit); }

  // Whatever happened, the loop must leave with no watch open and must
  // never have held two at once, nor used one that was not open.
  void TearDown() override {
    EXPECT_EQ(os_.open_watches, 0);
    EXPECT_LE(os_.most_open_watches, 1);
    EXPECT_THAT(os_.faults, IsEmpty());
  }

  FakePlatform os_;
  PendingSet pending_;
};

TEST_F(DeleteLoopTest, CycleArmsBeforeThePassAndClosesBeforeRearming) {
  pending_ = {"D/a", "D/b"};
  os_.deletable = {"D/a"};
  os_.waits = {{.takes_ms = 10}};

  Run(1000);

  EXPECT_THAT(os_.calls,
              ElementsAre("now", "arm D", "delete D/a", "delete D/b", "now",
                          "wait 1000", "close", "now", "arm D", "delete D/b",
                          "now", "wait 990", "close"));
  EXPECT_THAT(pending_, ElementsAre("D/b"));
}

TEST_F(DeleteLoopTest, PassTriesEachPathOnceInByteOrder) {
  pending_ = {"D/b", "D/a", "D/A", "D/a/x"};
  os_.deletable = {"D/a", "D/A"};

  Run(1000);

  EXPECT_THAT(os_.calls, ElementsAre("now", "arm D", "delete D/A", "delete D/a",
                                     "delete D/a/x", "delete D/b", "now",
                                     "wait 1000", "close"));
  EXPECT_THAT(pending_, ElementsAre("D/a/x", "D/b"));
}

// Each way the loop ends, with what it must and must not have done.
struct EndingCase {
  const char* name;
  std::function<void(FakePlatform&)> script;
  std::vector<std::string> left;
  std::vector<std::string> last_calls;  // the tail of the call log
  std::size_t waits;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class DeleteLoopEndingTest : public DeleteLoopTest,
                             public ::testing::WithParamInterface<EndingCase> {
};

TEST_P(DeleteLoopEndingTest, EndsAsItMust) {
  const EndingCase& c = GetParam();
  pending_ = {"D/a", "D/b"};
  c.script(os_);

  Run(1000);

  EXPECT_THAT(pending_, ::testing::ElementsAreArray(c.left));
  EXPECT_EQ(os_.timeouts.size(), c.waits);
  ASSERT_GE(os_.calls.size(), c.last_calls.size());
  EXPECT_EQ(std::vector<std::string>(os_.calls.end() - c.last_calls.size(),
                                     os_.calls.end()),
            c.last_calls);
}

INSTANTIATE_TEST_SUITE_P(
    WaysTheLoopEnds, DeleteLoopEndingTest,
    ::testing::Values(
        EndingCase{"SetEmptiedByFirstPass",
                   [](FakePlatform& os) {
                     os.deletable = {"D/a", "D/b"};
                   },
                   {},
                   {"delete D/b", "now", "close"},
                   0},
        EndingCase{"SetEmptiedAfterAChange",
                   [](FakePlatform& os) {
                     os.waits = {{.takes_ms = 5, .meanwhile = [&os] {
                                    os.deletable = {"D/a", "D/b"};
                                  }}};
                   },
                   {},
                   {"wait 1000", "close", "now", "arm D", "delete D/a",
                    "delete D/b", "now", "close"},
                   1},
        // A wake at or past the limit has its pass, with no watch armed: no
        // wait follows it.
        EndingCase{
            "LimitUsedUpByChanges",
            [](FakePlatform& os) {
              os.waits = {{.takes_ms = 600}, {.takes_ms = 400}};
            },
            {"D/a", "D/b"},
            {"wait 400", "close", "now", "delete D/a", "delete D/b", "now"},
            2},
        EndingCase{
            "SetUpUntilTheLimit",
            [](FakePlatform& os) {
              os.waits = {{.meanwhile = [&os] { os.deletable = {"D/a"}; },
                           .sets_up_ms = 1500}};
            },
            {"D/b"},
            {"wait 1000", "close", "now", "delete D/a", "delete D/b", "now"},
            1},
        EndingCase{"SetUpWithTimeLeft",
                   [](FakePlatform& os) { os.waits = {{.sets_up_ms = 300}}; },
                   {"D/a", "D/b"},
                   {"wait 1000", "close", "now", "arm D", "delete D/a",
                    "delete D/b", "now", "wait 700", "close"},
                   2},
        EndingCase{"ArmingFailedAfterItsPass",
                   [](FakePlatform& os) {
                     os.arm_fails = true;
                     os.deletable = {"D/b"};
                   },
                   {"D/a"},
                   {"now", "arm D", "delete D/a", "delete D/b", "now"},
                   0},
        EndingCase{"ArmingFailedWithTimeLeft",
                   [](FakePlatform& os) { os.arm_fails = true; },
                   {"D/a", "D/b"},
                   {"now", "arm D", "delete D/a", "delete D/b", "now"},
                   0},
        EndingCase{"LimitUsedUpDuringAPass",
                   [](FakePlatform& os) { os.ms_per_attempt = 500; },
                   {"D/a", "D/b"},
                   {"arm D", "delete D/a", "delete D/b", "now", "close"},
                   0},
        EndingCase{"WaitTimedOutWithNoFinalPass",
                   [](FakePlatform& os) {
                     os.waits = {{.takes_ms = 1000,
                                  .result = WaitResult::kTimedOut,
                                  .meanwhile = [&os] {
                                    os.deletable = {"D/a", "D/b"};
                                  }}};
                   },
                   {"D/a", "D/b"},
                   {"delete D/b", "now", "wait 1000", "close"},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeleteLoopTest, FailedWaitsStartNewCyclesUntilTheLimit) {
  // A wait that fails at once looks like a change; only the limit, checked
  // after every pass, ends the run.
  pending_ = {"D/a"};
  os_.ms_per_attempt = 300;
  os_.waits.assign(10, {.takes_ms = 0});

  Run(1000);

  EXPECT_THAT(os_.timeouts, ElementsAre(700, 400, 100));
  EXPECT_THAT(pending_, ElementsAre("D/a"));
}

TEST_F(DeleteLoopTest, ArmingsAndWaitsGetWhatIsLeftOfTheLimit) {
  pending_ = {"D/a", "D/b"};
  os_.clock = 5000;
  os_.ms_per_attempt = 20;
  os_.waits = {{.takes_ms = 100}, {.takes_ms = 250}};

  Run(1000);

  // 40 ms per pass; the first wait starts at 40, the second at 180, the
  // third at 470; the armings come at 0, 140 and 430.
  EXPECT_THAT(os_.timeouts, ElementsAre(960, 820, 530));
  EXPECT_THAT(os_.arm_time_left_ms, ElementsAre(1000, 860, 570));
}

TEST_F(DeleteLoopTest, TickCounterWrappingDuringTheRun) {
  pending_ = {"D/a"};
  os_.clock = 0xFFFFFF00u;  // 256 ms before the wrap
  os_.waits = {{.takes_ms = 200}, {.takes_ms = 200}, {.takes_ms = 200}};

  Run(1000);

  EXPECT_THAT(os_.timeouts, ElementsAre(1000, 800, 600, 400));
  EXPECT_EQ(os_.clock, 0xFFFFFF00u + 1000);
}

TEST_F(DeleteLoopTest, LongestLimitIsWaitedInFull) {
  pending_ = {"D/a"};
  os_.clock = 123;

  Run(0xFFFFFFFEu);

  EXPECT_THAT(os_.timeouts, ElementsAre(0xFFFFFFFEu));
}

// With the longest limit, the run's time passes 2^32 ms a little after
// its end: a pass that takes it there must not make the time passed read
// as almost none, and the run wait the whole limit again.
TEST_F(DeleteLoopTest, LongestLimitOverrunByAPassEnds) {
  pending_ = {"D/a", "D/b"};
  os_.ms_per_attempt = 5;
  // Woken 1 ms before the limit; the pass after it takes 10 ms.
  os_.waits = {{.takes_ms = 0xFFFFFFFEu - 10 - 1}};

  Run(0xFFFFFFFEu);

  EXPECT_THAT(os_.timeouts, ElementsAre(0xFFFFFFFEu - 10));
  EXPECT_EQ(os_.clock, Tick{0xFFFFFFFEu + 9}) << "9 ms past the limit";
}

}  // namespace
}  // namespace reapit
