// The suite's last test, stray_check (tests/kit/helpers/stray_check.cpp), against
// real processes: it names the processes of the suite still running and no
// other, waits for one that is ending, and takes nothing older than the run
// for the run's. And a process a test starts carries the suite's mark on.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/agent_process.h"
#include "kit/fake_commands.h"

namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

// A mark of the test's own, so that the suite's own processes are no part
// of what the check finds here.
struct StrayMark {
  zt::TempDir unique;
  std::string variable = "ZV_STRAY_CHECK_MARK";
  std::string value = unique.path();
  std::string entry() const { return variable + "=" + value; }
};

// A process that runs until it is ended, with these variables.
std::unique_ptr<zt::ChildProcess> startStray(std::vector<std::string> env, std::string argv0 = "") {
  zt::ProcessOptions options{.program = "/bin/sleep", .args = {"600"}, .env = std::move(env)};
  if (!argv0.empty()) options.argv0 = argv0;
  return std::make_unique<zt::ChildProcess>(options);
}

zt::ProcessOptions strayCheck(const StrayMark& mark, const std::string& wait) {
  return {.program = std::string(ZV_TEST_HELPERS_DIR) + "/stray_check",
          .args = {mark.entry(), "--started-by", "ZV_STRAY_STARTED_BY", "--wait", wait},
          .env = {"PATH=/usr/bin:/bin"}};
}

std::string named(const zt::ChildProcess& process) { return "pid " + std::to_string(process.pid()) + " ("; }

// When a process started, as /proc/PID/stat tells it: clock ticks since boot
// (field 22, the 20th after the name in parentheses).
unsigned long long strayStartTick(pid_t pid) {
  std::string stat = zt::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return std::stoull(field);
}

unsigned long long ticksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const unsigned long long perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * perSecond +
         static_cast<unsigned long long>(now.tv_nsec) / (1'000'000'000ULL / perSecond);
}

TEST(StrayCheck, NamesEveryMarkedProcessStillRunningAndNoOther) {
  StrayMark mark;
  {
    zt::ChildProcess none(strayCheck(mark, "0"));
    EXPECT_EQ(none.waitExit(60s), 0) << none.out() << none.err();
    EXPECT_EQ(none.out(), "");
  }

  // The name a process gives itself is outside text: it reaches the report
  // on one line, escaped.
  auto left = startStray({mark.entry(), "ZV_STRAY_STARTED_BY=Some.TestOfTheSuite"}, "stray\nname\x1b[2J");
  auto second = startStray({mark.entry()});
  // Marks that only begin like the run's: another build folder whose name
  // goes on from this one's, another variable whose name does.
  auto longerValue = startStray({mark.entry() + "-other"});
  auto longerName = startStray({mark.variable + "_OTHER=" + mark.value});
  auto unmarked = startStray({"PATH=/usr/bin:/bin"});

  zt::ChildProcess check(strayCheck(mark, "0"));
  ASSERT_EQ(check.waitExit(60s), 1) << check.out() << check.err();
  std::string report = check.out();
  EXPECT_NE(report.find("2 processes that the suite started are still running:\n"), std::string::npos) << report;
  EXPECT_NE(report.find(named(*left) + "sleep), started by Some.TestOfTheSuite: stray\\x0aname\\x1b[2J 600\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(named(*second) + "sleep), started by a test not named: /bin/sleep 600\n"), std::string::npos)
      << report;
  for (const auto* other : {longerValue.get(), longerName.get(), unmarked.get()}) {
    EXPECT_EQ(report.find(named(*other)), std::string::npos) << report;
  }
  EXPECT_NE(report.find("(to end them: kill "), std::string::npos) << report;
}

// The processes a test ended may take a moment to go: the check waits on
// their end, however far off its deadline is.
TEST(StrayCheck, WaitsForAProcessThatIsEndingAndPassesOnceItIsGone) {
  StrayMark mark;
  auto ending = startStray({mark.entry()});
  zt::ChildProcess check(strayCheck(mark, "600"));
  ASSERT_TRUE(check.waitForErr("waiting for 1 process of the suite to end\n", 60s)) << check.err();
  ending->signal(SIGTERM);
  EXPECT_EQ(check.waitExit(60s), 0) << check.out() << check.err();
  EXPECT_EQ(check.out(), "");
}

// What was running before the run began (what an earlier run left) is not
// this run's: the run begins with the program that starts the check.
TEST(StrayCheck, WhatStartedBeforeTheRunIsNotItsOwn) {
  StrayMark mark;
  auto older = startStray({mark.entry()});
  // The kernel tells a process's start in clock ticks: the run must begin
  // in a later one for `older` to be before it.
  unsigned long long olderStart = strayStartTick(older->pid());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ticksSinceBoot() <= olderStart && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  zt::ProcessOptions run = strayCheck(mark, "0");
  run.args.insert(run.args.begin(), {"-c", "\"$0\" \"$@\"", run.program});
  run.program = "/bin/sh";
  zt::ChildProcess check(run);
  EXPECT_EQ(check.waitExit(60s), 0) << check.out() << check.err();
  EXPECT_EQ(check.out(), "");
}

TEST(StrayCheck, RefusesACallWithoutAMark) {
  const std::vector<std::vector<std::string>> calls = {{}, {"--wait", "1"}, {"=value"}, {"A=1", "--wait", "soon"}};
  for (const auto& args : calls) {
    zt::ChildProcess check({.program = std::string(ZV_TEST_HELPERS_DIR) + "/stray_check", .args = args,
                            .env = {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(check.waitExit(60s), 2) << ::testing::PrintToString(args);
    EXPECT_NE(check.err().find("usage: stray_check"), std::string::npos) << check.err();
  }
}

// Whatever environment a test gives a process, the process carries the
// suite's mark and the test's name, and a name the test gave stays.
TEST(SuiteMark, AProcessATestStartsCarriesTheMarkAndTheTestsName) {
  const char* mark = std::getenv(ZV_SUITE_MARK_VARIABLE);
  if (!mark) GTEST_SKIP() << ZV_SUITE_MARK_VARIABLE << " is not set: the test runs outside CTest";
  const std::string print = "printf '%s|%s' \"$" ZV_SUITE_MARK_VARIABLE "\" \"$" ZV_STARTED_BY_VARIABLE "\"";
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, std::string(mark) + "|SuiteMark.AProcessATestStartsCarriesTheMarkAndTheTestsName"},
      {{"PATH=/usr/bin:/bin", std::string(ZV_STARTED_BY_VARIABLE) + "=Given.ByTheTest"},
       std::string(mark) + "|Given.ByTheTest"},
  };
  for (const Case& c : cases) {
    zt::ChildProcess shell({.program = "/bin/sh", .args = {"-c", print}, .env = c.env});
    EXPECT_EQ(shell.waitExit(60s), 0) << shell.err();
    EXPECT_EQ(shell.out(), c.expected);
  }
}

}  // namespace
