#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "platform/command_runner.h"
#include "kit/fake_commands.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using platform::Capture;
using platform::runCommand;

namespace {

TEST(CommandRunner, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  auto outcome = runCommand("printf", {"[%s]", "a b", "$(echo hi)", ";ls", "*", "'q'"}, Capture::output);
  ASSERT_TRUE(outcome.ok()) << outcome.error->message;
  EXPECT_EQ(outcome.output, "[a b][$(echo hi)][;ls][*]['q']");
}

TEST(CommandRunner, CapturesOnlyStandardOutputAndGivesAnEmptyInput) {
  zt::FakeCommands fakes;
  std::string program = fakes.script("both", "echo out; echo err >&2; cat");
  auto outcome = runCommand(program, {}, Capture::output);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.output, "out\n");
}

TEST(CommandRunner, HidesBothStreamsWhenNothingIsCaptured) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto outcome = runCommand("sh", {"-c", "echo out; echo err >&2"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(CommandRunner, ErrorTextHoldsTheExitStatusOrTheStartFailure) {
  auto exited = runCommand("sh", {"-c", "echo partial; exit 3"}, Capture::output);
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error->message, "exit status 3");
  EXPECT_EQ(exited.output, "partial\n") << "what was written before the failure is kept";

  auto missing = runCommand("zavivede-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error->message.find("cannot start zavivede-no-such-program"), std::string::npos)
      << missing.error->message;
  EXPECT_NE(missing.error->message.find("No such file"), std::string::npos) << missing.error->message;
}

TEST(CommandRunner, FindsProgramsOnTheSearchPathFirstEntryFirst) {
  zt::FakeCommands fakes;
  fakes.recorder("kill", 0);
  zt::ScopedPathPrefix path(fakes.dir());
  auto outcome = runCommand("kill", {"12345"});
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(fakes.calls("kill"), std::vector<std::string>{"12345"});
}

TEST(CommandRunner, ChildStartsWithDefaultSignalHandling) {
  // The agent blocks SIGTERM in every thread for its menu bar; a program it
  // starts must still die of SIGTERM.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto outcome = runCommand("sh", {"-c", "kill -TERM $$; sleep 5"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->message, "signal: Terminated");
}

}  // namespace
