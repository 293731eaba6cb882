#include "issuance/issuance_pages.h"

#include <memory>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"
#include "base/text.h"
#include "http/server/reply.h"
#include "issuance/file_storage.h"
#include "issuance/issue_answer.h"
#include "issuance/issue_request.h"
#include "issuance/test_mode.h"
#include "issuance/workflow.h"

namespace zavivede::issuance {
namespace {

constexpr std::string_view kAppId = "ZU VIRERA";

}  // namespace

http::Outcome issueCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  http::RequestScope& scope = r.scope();
  if (context.homologation()) {
    scope.log("RUNNIN IN HOM");
    return homlogationSimuleReturn(context, w, r);
  }

  const std::string storagePath = context.fileStoragePath();
  RuderazAvizuz client(context.httpClient(), scope);
  client.BaseUrl = build::registrationPoolUrl;
  client.AppId = std::string(kAppId);
  client.AppKey = context.registrationAppKey();
  client.FileStorage = std::make_shared<FileStorage>(storagePath);
  scope.addSecret(client.AppKey);

  if (auto read = readIssueRequest(r, client); !read) return writeResponse(w, 400, unreadableRequest(read.error()));
  // Accepted from the body, and then always off: a step never stops after
  // only storing a key.
  client.PhaseOneSplit = false;

  auto result = client.Iniciar();
  // A step cut short because the page left is no failure to report: nobody
  // reads the answer.
  if (!result && scope.cancelled()) return http::abandon("the caller left before the step ended");
  // The name comes from the page and the texts from the service: none may
  // forge lines of the log.
  scope.log("REQUEST: " + printable(client.Username));
  if (!result) {
    scope.log("ERROR: " + printable(result.error().message));
    return writeResponse(w, 400, issueFailed(result.error().message));
  }
  http::Response answer = stepAnswer(result->code, result->text);
  scope.log(fmt::format("SUCCESS: {} - {} - {}", answer.Code, answer.Message, printable(boundedText(answer.Detail))));
  if (wantsFile(r)) attachWorkFile(answer, storagePath, result->file, scope);
  return writeResponse(w, 200, answer);
}

}  // namespace zavivede::issuance
