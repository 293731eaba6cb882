// The issuance page abandons a step that was cut short because its page
// left, and only that: it tells by the failure's kind, not by asking the
// scope afterwards, so a step that failed on its own is answered and logged
// as what it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client/http_client.h"
#include "http/request_scope.h"
#include "issuance/issuance_pages.h"
#include "issuance/issuance_test_support.h"
#include "issuance/file_storage.h"
#include "issuance/workflow.h"
#include "runtime/service_client.h"
#include "kit/sim/silent_server.h"
#include "kit/agent_process.h"
#include "kit/recording_reply.h"
#include "kit/test_services.h"

// Named, as the tests of this program are built as one unit.
namespace issuance_cancel {

using namespace zavivede;
using namespace zavivede::issuance_test;
using zavivede::testing::RecordingReply;
using zavivede::testing::TempDir;
using json = nlohmann::json;

// A request body the frame holds whole.
class WholeBody final : public http::BodySource {
 public:
  explicit WholeBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  std::optional<std::string> takeWhole() override { return std::move(text_); }

 private:
  std::string text_;
};

struct PageRun {
  http::Outcome outcome;
  RecordingReply reply;
};

void runPage(const Context& context, http::RequestScope& scope, const json& body, PageRun& run) {
  WholeBody source(body.dump());
  http::Request request;
  request.method = "POST";
  request.target = request.rawPath = request.path = "/issue-certificate";
  request.contentLength = body.dump().size();
  request.body = &source;
  request.scope_ = &scope;
  run.outcome = issuance::issueCertificatePage(context, run.reply, request, http::Params{});
}

TEST(IssuanceCancel, OnlyAStepCutShortByItsPageLeavingIsAbandoned) {
  TempDir dir;
  sim::SilentServer authority;
  TestServices services;
  Context context = services.context();
  context.fixedEnvironment = Environment({"KX_FILE_STORAGE_PATH=" + dir.path(), "KX_REGISTRATION_APP_KEY=" + kAppKey});
  const json step = {{"Username", kCode}, {"Password", kPassword}, {"BaseUrl", authority.baseUrl()}};
  json withoutPassword = step;
  withoutPassword.erase("Password");

  struct Case {
    std::string what;
    json body;
    std::function<bool()> left;  // whether the page has left, asked as the step goes
    bool abandoned;
    int status;  // of the answer, when not abandoned
    std::string detail;
  } cases[] = {
      {"the page leaves while the authority holds the step", step, [&] { return authority.accepted() > 0; }, true},
      {"the page left before the step began", step, [] { return true; }, true},
      // The step fails before any call: a page that has left since is still
      // told why, as a page that stayed would be.
      {"the step fails on its own, and its page has left", withoutPassword, [] { return true; }, false, 400,
       "Username and Password need to be informed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::RequestScope scope;
    scope.watchCaller(c.left);
    PageRun run;
    runPage(context, scope, c.body, run);
    if (c.abandoned) {
      ASSERT_FALSE(run.outcome);
      EXPECT_EQ(run.outcome.error().reason, "the caller left before the step ended");
      EXPECT_EQ(run.reply.status, 0) << run.reply.body;
    } else {
      ASSERT_TRUE(run.outcome) << run.outcome.error().reason;
      EXPECT_EQ(run.reply.status, c.status);
      EXPECT_NE(run.reply.body.find(c.detail), std::string::npos) << run.reply.body;
    }
  }
  // The held step was let go when its page left.
  EXPECT_TRUE(authority.waitForClosed(1));
}

// Each layer of the step puts its prefix in front of the cause, as it always
// did; the cause's kind comes through all of them.
TEST(IssuanceCancel, ACancelledCallStaysACancellationUnderEachPrefixOfTheStep) {
  TempDir dir;
  sim::SilentServer authority;
  http::HttpClient client(serviceClientOptions());
  http::RequestScope scope;
  scope.watchCaller([&] { return authority.accepted() > 0; });
  issuance::RuderazAvizuz step(client, scope);
  step.Username = kCode;
  step.Password = kPassword;
  step.BaseUrl = authority.baseUrl();
  step.FileStorage = std::make_shared<issuance::FileStorage>(dir.path() + "/");
  auto result = step.Iniciar();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::cancelled)) << errorKindName(result.error().kind);
  const std::string& message = result.error().message;
  EXPECT_TRUE(message.starts_with("HTTP Request Error: HTTP Request Error: HTTP Request Error: GET " +
                                  authority.baseUrl() + "/pool/busca-urls?solicitacao="))
      << message;
  EXPECT_TRUE(message.ends_with(": dropped: the caller has gone")) << message;
}

}  // namespace issuance_cancel
