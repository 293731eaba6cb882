#include "issuance/issue_answer.h"

#include <string_view>
#include <utility>

#include "base/codecs.h"
#include "base/console.h"
#include "issuance/file_storage.h"

namespace zavivede::issuance {
namespace {

// The service's refusals a user can act on, in the browser's words.
std::string detailFor(const std::string& error) {
  static constexpr std::pair<std::string_view, std::string_view> kReplaced[] = {
      {"5 - Requisição inválida (HMAC)", "Incorrect username and/or password [4]"},
      {"403 - Usuário e/ou Senha incorretos.[2]", "Incorrect username and/or password [2]"},
      {"403 - Usuário e/ou Senha incorretos.[3]", "Incorrect username and/or password [3]"},
      {"HTTP Request Error: HTTP Request Error: Falha ao consultar A.R.", "Incorrect username and/or password [1]"},
  };
  for (const auto& [text, detail] : kReplaced) {
    if (error == text) return std::string(detail);
  }
  // Any other text goes as its layers wrote it, each prefix repeated where
  // a step passed a failure on: the maker's pages compare these texts whole.
  return error;
}

}  // namespace

std::string_view messageFor(int64_t code) {
  switch (code) {
    case 5: return "Generated key pair";
    case 10: return "Issue started successfully";
    case 20: return "Emission started, waiting for C.A.";
    case 30: return "Issue completed successfully";
    case 91: return "Awaiting CSR and term digital signature";
    case 92: return "Awaiting CSR";
    case 93: return "Get p7b return";
    case 94: return "Certificate already is issued";
    default: return "Error when issue certificate";
  }
}

http::Response stepAnswer(int64_t code, std::string text) {
  return http::Response{code, std::string(messageFor(code)), std::move(text), ""};
}

http::Response issueFailed(const std::string& error) { return http::Response{0, "Error issuing certificate", detailFor(error), ""}; }

http::Response unreadableRequest(const Error& error) {
  return http::Response{0, "Error on request (REST API) parse", error.message, ""};
}

void attachWorkFile(http::Response& answer, const std::string& storagePath, std::string_view file,
                    const console::Output& out) {
  // The steps name their files from the request code; the rule is kept here,
  // where a file leaves the machine.
  if (file.empty() || file.find('/') != std::string_view::npos) return;
  FileStorage storage(storagePath);
  storage.SetName(file);
  if (storage.Filename.ends_with(".key")) return;
  auto content = storage.Read();
  if (!content) {
    out.log("returnType=base64: " + content.error().message);
    return;
  }
  answer.Data = toBase64(*content);
}

}  // namespace zavivede::issuance
