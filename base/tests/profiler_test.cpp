/*
 * Checks how work samples become a profile and how region guards produce those samples. The first
 * tests hand made-up samples to build_work_profile and compare the folded stacks, the summary
 * table and the totals exactly. One test overfills a ring of its own to pin down replacement and
 * order. The last two go through real guards and read the result with get_work_profile, whose
 * durations vary from run to run, so they look only for stack names.
 */
#include "base/profiler.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace vorn::base;

namespace {
// The end time defaults to 0 because build_work_profile is given the window separately; only the
// ring test sets it.
WorkSample sample(RegionStack stack, uint64_t duration_us, uint64_t end_us = 0) {
  WorkSample s;
  s.stack = std::move(stack);
  s.duration_us = duration_us;
  s.end_us = end_us;
  return s;
}
}  // namespace

TEST(WorkProfiler, FoldsStacksAndSummarisesByInnermostRegion) {
  std::vector<WorkSample> samples = {
      sample({"shell.run"}, 300),
      sample({"shell.run"}, 200),
      sample({"grep", "glob"}, 1500),
      sample({"grep", "glob"}, 250),
      sample({"ast_grep", "a", "b", "c", "glob"}, 5),  // deeper than the in-place stack
      sample({}, 4000),
  };
  auto p = build_work_profile(samples, 2.5);
  // Equal stacks are added up and the largest total comes first: 1500 + 250 = 1750 for grep;glob,
  // then 300 + 200 = 500.
  EXPECT_EQ(p.folded, "grep;glob 1750\nshell.run 500\nast_grep;a;b;c;glob 5\n");
  // Regions are grouped by the last name of the stack, so glob gets 1500 + 250 + 5 = 1755 us over
  // 3 calls, 77.8% of 2255 us. The sample without a stack counts among the 6 samples but not in
  // the work time.
  EXPECT_EQ(p.summary,
            "# Work Profile Summary\n\n"
            "Window: 2500.0ms\n"
            "Total work time: 2.3ms\n"
            "Samples: 6\n\n"
            "## Time by Region\n\n"
            "| Region | Time (ms) | % | Calls |\n"
            "|--------|-----------|---|-------|\n"
            "| glob | 1.75 | 77.8% | 3 |\n"
            "| shell.run | 0.50 | 22.2% | 2 |");
  // Unlike the summary's work time, total_ms includes the 4000 us without a stack: 2255 + 4000 =
  // 6255 us.
  EXPECT_DOUBLE_EQ(p.total_ms, 6.255);
  EXPECT_EQ(p.sample_count, 6u);
  ASSERT_TRUE(p.svg.has_value());
  EXPECT_NE(p.svg->find("Work Profile"), std::string::npos);
  // The graph has a frame per stack, not per region: this glob lies under grep, so the 5 us from
  // the ast_grep stack are not in it.
  EXPECT_NE(p.svg->find("<title>glob (1750 \xce\xbcs"), std::string::npos);
}

TEST(WorkProfiler, EmptyAndStacklessWindows) {
  struct Case {
    std::vector<WorkSample> samples;
    double window;
    const char* header;
    double total_ms;
  };
  const Case cases[] = {
      {{}, 0, "Window: 0.0ms\nTotal work time: 0.0ms\nSamples: 0", 0},
      {{sample({}, 1500), sample({}, 500)}, -2, "Window: -2000.0ms\nTotal work time: 0.0ms\nSamples: 2", 2.0},
      {{}, std::numeric_limits<double>::quiet_NaN(), "Window: NaNms\n", 0},
  };
  for (const auto& c : cases) {
    auto p = build_work_profile(c.samples, c.window);
    EXPECT_EQ(p.folded, "");
    EXPECT_FALSE(p.svg.has_value());
    EXPECT_NE(p.summary.find(c.header), std::string::npos) << p.summary;
    // The separator row is 34 characters long; ending with it means that the table has no rows and
    // no newline follows.
    EXPECT_EQ(p.summary.substr(p.summary.size() - 34), "|--------|-----------|---|-------|");
    EXPECT_DOUBLE_EQ(p.total_ms, c.total_ms);
  }
}

TEST(WorkProfiler, SummaryRoundsTiesToEven) {
  // 0.125 ms and 0.375 ms are exact in binary: ties go to the even digit.
  auto p = build_work_profile({sample({"a"}, 125), sample({"b"}, 375)}, 1);
  EXPECT_NE(p.summary.find("| b | 0.38 | 75.0% | 1 |"), std::string::npos) << p.summary;
  // This is the case that tells the rounding apart: rounding halves up would give 0.13, while
  // 0.375 gives 0.38 either way.
  EXPECT_NE(p.summary.find("| a | 0.12 | 25.0% | 1 |"), std::string::npos) << p.summary;
}

TEST(WorkProfiler, RingKeepsTheNewestSamplesInSlotOrder) {
  SampleRing ring;
  for (uint64_t i = 0; i < SampleRing::kDefaultCapacity + 3; ++i) ring.push(sample({"x"}, 1, i));
  EXPECT_EQ(ring.size(), SampleRing::kDefaultCapacity);
  auto all = ring.since(0);
  ASSERT_EQ(all.size(), SampleRing::kDefaultCapacity);
  // The three oldest were replaced in place, so slot order starts with the newest.
  EXPECT_EQ(all[0].end_us, SampleRing::kDefaultCapacity);
  EXPECT_EQ(all[2].end_us, SampleRing::kDefaultCapacity + 2);
  EXPECT_EQ(all[3].end_us, 3u);
  // The lower bound is inclusive: of the end times up to capacity + 2, the last two qualify.
  EXPECT_EQ(ring.since(SampleRing::kDefaultCapacity + 1).size(), 2u);
}

TEST(WorkProfiler, NestedRegionsRecordTheirStacks) {
  {
    RegionGuard outer("test.outer");
    auto inner = enter_region("test.inner");
    exit_region(std::move(inner));
    inner.end();  // a guard ends once only
  }
  auto p = get_work_profile(1e300);  // beyond range: every stored sample
  // The space that ends the name matters: a folded line is the stack, a space and the duration, so
  // this matches only a stack that ends in test.inner.
  EXPECT_NE(p.folded.find("test.outer;test.inner "), std::string::npos) << p.folded;
  EXPECT_NE(p.folded.find("test.outer "), std::string::npos) << p.folded;
  // No stack may have test.inner as a parent, which would show that it had stayed on the stack
  // after its end.
  EXPECT_EQ(p.folded.find("test.inner;"), std::string::npos) << p.folded;
  EXPECT_NE(p.summary.find("| test.inner | "), std::string::npos);
}

TEST(WorkProfiler, RegionEndedOnAnotherThreadStaysOnTheEnteringStack) {
  RegionGuard crossing("test.crossing");
  // That thread's stack is empty: the sample has no stack and nothing pops.
  std::thread([&] { crossing.end(); }).join();
  { RegionGuard later("test.later"); }
  auto p = get_work_profile(1e300);
  EXPECT_NE(p.folded.find("test.crossing;test.later "), std::string::npos) << p.folded;
  // No sample may carry test.crossing as its whole stack, since its end was recorded on a thread
  // that had not entered it.
  EXPECT_EQ(p.folded.find("test.crossing "), std::string::npos) << p.folded;
  EXPECT_GE(p.sample_count, 2u);
}
