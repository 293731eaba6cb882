// The file an answer to the issuance page carries: read through the work
// files' storage, and only a regular file directly in the folder, never a key.
#include "issuance/issue_answer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "kit/agent_process.h"

using namespace zavivede;
using namespace zavivede::issuance;
using namespace zavivede::issuance_test;
using zavivede::testing::TempDir;

namespace {

TEST(Attachment, OnlyARegularWorkFileDirectlyInTheFolderLeaves) {
  TempDir dir;
  const std::string folder = dir.path() + "/";
  writeFile(folder + "275e78568711ebbf.pfx", "the pfx");
  writeFile(folder + "275e78568711ebbf.csr", "the csr");
  writeFile(folder + "275e78568711ebbf.key", "the key");
  std::filesystem::create_directory(folder + "sub");
  writeFile(folder + "sub/inner.csr", "below the folder");
  std::filesystem::create_symlink(folder + "275e78568711ebbf.csr", folder + "link.p7b");
  std::filesystem::create_directory(folder + "folder.pfx");

  struct Case {
    std::string file;
    std::string data;
    bool logged;
  };
  const Case cases[] = {
      {"275e78568711ebbf.pfx", toBase64(std::string_view("the pfx")), false},
      // Named as the steps name it; the storage lower-cases.
      {"275E78568711EBBF.csr", toBase64(std::string_view("the csr")), false},
      {"275e78568711ebbf.key", "", false},
      {"275E78568711EBBF.KEY", "", false},
      {"sub/inner.csr", "", false},
      {"", "", false},
      {"link.p7b", "", true},
      {"folder.pfx", "", true},
      {"gone.pfx", "", true},
  };
  for (const Case& c : cases) {
    http::Response answer{30, "Issue completed successfully", folder + c.file, ""};
    ::testing::internal::CaptureStderr();
    attachWorkFile(answer, folder, c.file, console::Output());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.Data, c.data) << c.file;
    EXPECT_EQ(log.find("returnType=base64: ") != std::string::npos, c.logged) << c.file << ": " << log;
  }
}

}  // namespace
