// --sites, --allow and --forget, through the real binary in a home of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/agent_process.h"
#include "kit/fake_commands.h"

namespace {

namespace zt = zavivede::testing;

// What one finished run of the binary left behind; status is -1 if it did not exit in the time
// waitExit gives it.
struct SiteRun {
  int status;
  std::string out, err;
};

// Each call is a new process, so the home folder is all that carries a decision from one call to
// the next. The C.UTF-8 locale keeps the messages in English, as the tests compare them word for
// word.
SiteRun zavivedeWith(const zt::TempDir& home, std::vector<std::string> arguments, std::vector<std::string> env = {}) {
  zt::ProcessOptions options;
  options.program = ZV_AGENT_BINARY;
  options.args = std::move(arguments);
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "LANG=C.UTF-8"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  zt::ChildProcess child(options);
  auto status = child.waitExit();
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The -1
  // returned below then fails the caller's status check too.
  EXPECT_TRUE(status) << "still running";
  return {status.value_or(-1), child.out(), child.err()};
}

// The steps build on one another through the same file, so their order matters: list nothing,
// allow, refuse by hand, list, forget, forget again.
TEST(SiteCommands, AllowListAndForgetASiteAsTheAgentReadsThem) {
  zt::TempDir home;
  const std::string file = home.path() + "/.config/zavivede/sites";

  SiteRun empty = zavivedeWith(home, {"--sites"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "Sites you allowed:\n  (none)\nSites you refused:\n  (none)\nKept in " + file + "\n");
  EXPECT_FALSE(std::filesystem::exists(file)) << "listing writes nothing";

  // The address is reduced to its origin: the path goes, the host is lowercased and é becomes
  // Punycode, so "Café.example/checkout" is reported as xn--caf-dma.example.
  SiteRun allowed = zavivedeWith(home, {"--allow", "https://Café.example/checkout"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out,
            "Allowed https://xn--caf-dma.example (café.example): it may now use your certificates, your token and "
            "the business system through the agent.\n");
  // Appending by hand relies on the line that --allow wrote ending in a line feed.
  zt::writeFile(file, zt::readFile(file) + "refuse https://evil.example 2026-12-24T15:00:00Z\n");

  // TZ=UTC makes 15:00:00Z print as 15:00 on any machine. The allowed site's date is the moment of
  // the run, so only its leading "20" is compared.
  SiteRun listed = zavivedeWith(home, {"--sites"}, {"TZ=UTC", "KX_ALLOWED_ORIGINS=https://maker.example"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Sites you allowed:\n  https://xn--caf-dma.example (café.example)  20"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("Sites you refused:\n  https://evil.example  2026-12-24 15:00\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("The maker's sites, which are never asked about:\n  https://maker.example\n"),
            std::string::npos)
      << listed.out;

  SiteRun forgot = zavivedeWith(home, {"--forget", "https://xn--caf-dma.example"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out,
            "Forgot https://xn--caf-dma.example (café.example): the agent asks you again the next time it calls.\n");
  SiteRun again = zavivedeWith(home, {"--forget", "https://xn--caf-dma.example"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zavivede: nothing was decided about https://xn--caf-dma.example (café.example)\n");
  // "caf" begins the readable name and is also inside the Punycode one, so neither form may
  // remain.
  EXPECT_EQ(zt::readFile(file).find("caf"), std::string::npos);
}

// Status 1 is for a well-formed address that is turned down, 2 for a command line that cannot be
// understood.
TEST(SiteCommands, OnlyASecureSiteCanBeAllowed) {
  zt::TempDir home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"--allow", "http://app.example"}, 1, "is not secure"},
      {{"--allow", "app.example"}, 2, "is not a web site's address"},
      {{"--allow", "null"}, 2, "is not a web site's address"},
      {{"--forget", "https://a b"}, 2, "is not a web site's address"},
      {{"--allow"}, 2, "unknown argument '--allow'"},
      {{"--allow", "https://a.example", "https://b.example"}, 2, "one option at a time"},
  };
  for (const auto& c : cases) {
    SiteRun run = zavivedeWith(home, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // Checked once for all the cases, which share the home, and before the localhost run below,
  // which succeeds.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config/zavivede/sites"));
  // Pages served on this computer are secure.
  EXPECT_EQ(zavivedeWith(home, {"--allow", "http://localhost:3000"}).status, 0);
}

}  // namespace
