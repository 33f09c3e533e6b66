// What the engine libraries share: the piece stream (token pieces that split or break
// characters come out as whole UTF-8, in order, nothing dropped) and the thread count.

#include "cpu_topology.h"
#include "utf8_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvelle::engine::Utf8Stream;

#define FFFD "\xEF\xBF\xBD"

struct Case {
  const char* what;
  std::vector<std::string> pieces;
  std::vector<std::string> out;  // what each piece releases
  std::string rest;              // what finish() adds
};

TEST(Utf8Stream, SplitAndBrokenSequences) {
  const Case cases[] = {
      {"ascii passes", {"ab", "c"}, {"ab", "c"}, ""},
      {"two-byte split", {"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z"}, ""},
      {"three-byte over three pieces", {"\xE6", "\x97", "\xA5"}, {"", "", "\xE6\x97\xA5"}, ""},
      {"four-byte over four pieces", {"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!"}, ""},
      {"lone continuation",
       {"a\x80"
        "b"},
       {"a" FFFD "b"},
       ""},
      {"invalid byte", {"\xFF", "x"}, {FFFD, "x"}, ""},
      {"cut sequence then ascii", {"\xE2\x82", "x"}, {"", FFFD "x"}, ""},
      {"cut sequence then a new lead", {"\xE2\x82", "\xC3\xA9"}, {"", FFFD "\xC3\xA9"}, ""},
      {"overlong lead", {"\xC0\xAF"}, {FFFD FFFD}, ""},
      {"overlong three-byte", {"\xE0\x80\x80"}, {FFFD FFFD FFFD}, ""},
      {"surrogate", {"\xED\xA0\x80"}, {FFFD FFFD FFFD}, ""},
      {"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, {FFFD FFFD FFFD FFFD}, ""},
      {"largest code point", {"\xF4\x8F", "\xBF\xBF"}, {"", "\xF4\x8F\xBF\xBF"}, ""},
      {"ends inside a character", {"ok\xF0\x9F"}, {"ok"}, FFFD},
      {"empty pieces", {"", "\xC3", "", "\xA9"}, {"", "", "", "\xC3\xA9"}, ""},
  };
  for (const Case& c : cases) {
    Utf8Stream stream;
    ASSERT_EQ(c.pieces.size(), c.out.size()) << c.what;
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(stream.push(c.pieces[i]), c.out[i]) << c.what << " #" << i;
    EXPECT_EQ(stream.finish(), c.rest) << c.what;
    EXPECT_FALSE(stream.holding()) << c.what;
  }
}

using corvelle::engine::computeThreads;
using corvelle::engine::countCpus;
using corvelle::engine::CpuCounts;
using corvelle::engine::LogicalCpu;

TEST(ComputeThreads, OnePerPhysicalCoreNeverMoreThanUsable) {
  // {id, package, core, performance}
  const std::vector<LogicalCpu> fourCoresEightThreads = {{0, 0, 0, true}, {1, 0, 1, true}, {2, 0, 2, true},
                                                         {3, 0, 3, true}, {4, 0, 0, true}, {5, 0, 1, true},
                                                         {6, 0, 2, true}, {7, 0, 3, true}};
  const std::vector<LogicalCpu> twoSockets = {{0, 0, 0, true}, {1, 1, 0, true}, {2, 0, 1, true}, {3, 1, 1, true}};
  // Two performance cores with two threads each, four efficiency cores.
  const std::vector<LogicalCpu> hybrid = {{0, 0, 0, true},  {1, 0, 0, true},  {2, 0, 4, true},   {3, 0, 4, true},
                                          {4, 0, 8, false}, {5, 0, 9, false}, {6, 0, 10, false}, {7, 0, 11, false}};
  // Only the efficiency cores allowed: they are what there is.
  const std::vector<LogicalCpu> efficiencyOnly(hybrid.begin() + 4, hybrid.end());
  // Affinity to one thread of each of two cores.
  const std::vector<LogicalCpu> pinned = {{1, 0, 1, true}, {2, 0, 2, true}};
  struct Case {
    const char* what;
    std::vector<LogicalCpu> cpus;
    int usable, physical;
  };
  const Case cases[] = {
      {"hyper-threads", fourCoresEightThreads, 8, 4},
      {"two sockets, same core ids", twoSockets, 4, 4},
      {"hybrid", hybrid, 8, 2},
      {"efficiency cores only", efficiencyOnly, 4, 4},
      {"pinned", pinned, 2, 2},
      {"nothing known", {}, 1, 1},
  };
  for (const Case& c : cases) {
    const CpuCounts counts = countCpus(c.cpus);
    EXPECT_EQ(counts.usable, c.usable) << c.what;
    EXPECT_EQ(counts.physical, c.physical) << c.what;
  }
  const CpuCounts twoUsable{2, 2};
  EXPECT_EQ(computeThreads(0, twoUsable), 2);  // the default: physical cores
  EXPECT_EQ(computeThreads(8, twoUsable), 2);  // never more than usable
  EXPECT_EQ(computeThreads(1, twoUsable), 1);  // fewer when asked
  EXPECT_EQ(computeThreads(-3, CpuCounts{8, 4}), 4);
  // This machine: within what the process may use.
  const CpuCounts here = corvelle::engine::machineCpus();
  EXPECT_GE(here.physical, 1);
  EXPECT_LE(here.physical, here.usable);
}

}  // namespace
