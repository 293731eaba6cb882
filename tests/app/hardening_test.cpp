// The agent as the loader sees it: built with the hardening a Debian package
// gets, read from the real build/zavivede. The sanitizer and fuzz builds are
// not hardened (their instrumentation replaces it), so these skip there.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/elf_image.h"
#include "kit/fake_commands.h"

namespace zt = zavivede::testing;

namespace {

class HardenedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ZV_AGENT_HARDENED) GTEST_SKIP() << "a sanitizer build: the agent is built with its instrumentation instead";
    auto read = zt::readElfImage(ZV_AGENT_BINARY);
    ASSERT_TRUE(read) << read.error().message;
    agent_ = *read;
  }

  std::string imports() const {
    std::string all;
    for (const auto& name : agent_.importedSymbols) all += name + " ";
    return all;
  }

  zt::ElfImage agent_;
};

TEST_F(HardenedAgent, ResolvesEverySymbolAtLoadAndThenMakesItsRelocationsReadOnly) {
  bool bindNow = (agent_.flags & DF_BIND_NOW) || (agent_.flags1 & DF_1_NOW) || agent_.bindNowEntry;
  EXPECT_TRUE(bindNow) << "DT_FLAGS " << agent_.flags << ", DT_FLAGS_1 " << agent_.flags1;
  EXPECT_TRUE(agent_.hasSegment(PT_GNU_RELRO));
  EXPECT_TRUE(agent_.hasSegment(PT_DYNAMIC));
}

TEST_F(HardenedAgent, IsAPositionIndependentExecutable) {
  EXPECT_EQ(agent_.type, ET_DYN);
  EXPECT_TRUE(agent_.flags1 & DF_1_PIE) << "DT_FLAGS_1 " << agent_.flags1;
  EXPECT_TRUE(agent_.hasSegment(PT_INTERP)) << "a program the loader starts, not a library";
}

TEST_F(HardenedAgent, ImportsTheStackProtectorAndCheckedLibcCalls) {
  EXPECT_TRUE(agent_.importedSymbols.contains("__stack_chk_fail")) << imports();
  if (ZV_AGENT_FORTIFY_LEVEL == 0) GTEST_SKIP() << "a Debug build: libc checks its calls only in optimised code";
  bool checked = std::ranges::any_of(agent_.importedSymbols, [](const std::string& name) {
    return name != "__stack_chk_fail" && name.starts_with("__") && name.ends_with("_chk");
  });
  EXPECT_TRUE(checked) << "no checked libc call (__memcpy_chk, __snprintf_chk...) among: " << imports();
}

// The reader the tests above trust: a file cut anywhere, or not an ELF file
// at all, is an error, never a read past its end.
TEST(ElfImageReader, RefusesTruncatedAndForeignFiles) {
  std::string agent = zt::readFile(ZV_AGENT_BINARY);
  auto whole = zt::parseElfImage(agent);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->importedSymbols.empty());

  Elf64_Ehdr header;
  std::copy_n(agent.data(), sizeof header, reinterpret_cast<char*>(&header));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"half a header", agent.substr(0, sizeof header / 2)},
      {"the header alone", agent.substr(0, sizeof header)},
      {"cut inside the program headers", agent.substr(0, header.e_phoff + sizeof(Elf64_Phdr) + 3)},
      {"cut before the section headers", agent.substr(0, header.e_shoff)},
      {"a script", "#!/bin/sh\nexit 0\n" + std::string(64, ' ')},
  };
  std::string thirtyTwoBit = agent;
  thirtyTwoBit[EI_CLASS] = ELFCLASS32;
  cases.push_back({"32-bit", thirtyTwoBit});
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(zt::parseElfImage(bytes)) << what;
  }
}

}  // namespace
