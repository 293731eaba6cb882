#include "issuance/issuance_pages.h"

#include <memory>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"
#include "base/text.h"
#include "http/reply.h"
#include "issuance/file_storage.h"
#include "issuance/issue_answer.h"
#include "issuance/issue_certificate.h"
#include "issuance/issue_request.h"
#include "issuance/test_mode.h"

namespace zavivede::issuance {
namespace {

constexpr std::string_view kAppId = "ZU VIRERA";

}  // namespace

http::Outcome issueCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  if (context.homologation()) {
    console::log("RUNNIN IN HOM");
    return homlogationSimuleReturn(context, w, r);
  }

  const std::string storagePath = context.fileStoragePath();
  RuderazAvizuz client(context.httpClient(), r.callerGone);
  client.BaseUrl = build::registrationPoolUrl;
  client.AppId = std::string(kAppId);
  client.AppKey = context.registrationAppKey();
  client.FileStorage = std::make_shared<FileStorage>(storagePath);
  console::addSecret(client.AppKey);

  if (auto read = readIssueRequest(r, client); !read) return writeResponse(w, 400, unreadableRequest(read.error()));
  // Accepted from the body, and then always off: a step never stops after
  // only storing a key.
  client.PhaseOneSplit = false;

  auto result = client.Iniciar();
  // A step cut short because the page left is no failure to report: nobody
  // reads the answer.
  if (!result && r.callerGone()) return http::abandon("the caller left before the step ended");
  // The name comes from the page and the texts from the service: none may
  // forge lines of the log.
  console::log("REQUEST: " + printable(client.Username));
  if (!result) {
    console::log("ERROR: " + printable(result.error().message));
    return writeResponse(w, 400, issueFailed(result.error().message));
  }
  http::Response answer = stepAnswer(result->code, result->text);
  console::log(fmt::format("SUCCESS: {} - {} - {}", answer.Code, answer.Message, printable(boundedText(answer.Detail))));
  if (wantsFile(r)) attachWorkFile(answer, storagePath, result->file);
  return writeResponse(w, 200, answer);
}

}  // namespace zavivede::issuance
