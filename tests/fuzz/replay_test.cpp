// Every fuzz target over its seed corpus and over the inputs that once found a
// fault (tests/fuzz/regressions/<target>/), so what was fixed stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_target.h"

namespace zavivede::fuzz {

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

}  // namespace zavivede::fuzz

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, EveryTargetTakesItsCorpusAndRegressions) {
  const fs::path root = fs::path(ZV_TESTS_DIR) / "fuzz";
  ASSERT_FALSE(zavivede::fuzz::targets().empty());
  for (const auto& [name, target] : zavivede::fuzz::targets()) {
    size_t inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      fs::path dir = root / kind / name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
      }
    }
    // Odd inputs of every size, too.
    for (std::string bytes : {std::string(), std::string(1, '\0'), std::string(70000, '{'), std::string(300, '\xff')}) {
      target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    EXPECT_GT(inputs, 0u) << name << " has no seed corpus";
  }
}

}  // namespace
