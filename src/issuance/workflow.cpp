// One issuance step: ask the registration server where the request stands,
// then do what that state calls for.
#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"
#include "base/records.h"
#include "issuance/authority_answers.h"
#include "issuance/issue_certificate.h"
#include "issuance/key_material.h"
#include "issuance/pseudo_random.h"
#include "issuance/reply_json.h"
#include "issuance/step_lock.h"
#include "issuance/text_case.h"

namespace zavivede::issuance {
namespace {

std::string unexpectedStatus(std::string_view status) { return "Unexpected status: " + boundedText(status); }

StepAnswer done(int64_t code, std::string text = "") { return {code, std::move(text), ""}; }

// An answer naming a work file the step produced, by its path; the browser
// may take it too unless it is the key.
StepAnswer produced(int64_t code, const ObjectStorageInterface& storage, std::string file, bool forTheBrowser) {
  StepAnswer result = done(code, storage.PathOf(file));
  if (forTheBrowser) result.file = std::move(file);
  return result;
}

}  // namespace

Result<StepAnswer> RuderazAvizuz::Iniciar() {
  if (Debug) {
    // The password and the application key are left out.
    scope_->line(fmt::format(
        "INICIAR EMISSAO {{Username:{} BaseUrl:{} FileStorage:{} Debug:{} AppId:{} PhaseOneSplit:{} ReturnType:{} "
        "Csr:{} DigitalTermHash:{} DigitalTermSignature:{}}}",
        Username, BaseUrl, FileStorage->GetName(), Debug, AppId, PhaseOneSplit, ReturnType, Csr, DigitalTermHash,
        DigitalTermSignature));
  }
  if (Username.empty() || Password.empty()) return fail("Username and Password need to be informed");
  Username = toUpperText(Username);
  // Steps for one request code run one after the other (see StepLock).
  auto step = StepLock::take(FileStorage->GetName() + "\n" + toLowerText(Username.substr(0, 16)), *scope_);
  if (!step) return fail(step.error().message);

  const std::string message = validationMessage();
  auto body = hmacSend(kValidatePath, message, MacSession::Outside);
  if (!body) return fail("HTTP Request Error: " + body.error().message);
  trace(bodyForLog(*body));

  auto validation = readValidationAnswer(*body);
  if (!validation) return std::unexpected(validation.error());
  status = validation->status;
  if (validation->termHash) DigitalTermHash = *validation->termHash;
  trace("Status..........: " + boundedText(status));
  trace("Obs.............: " + boundedText(validation->shownObs));
  trace("DigitalTerm Hash: " + boundedText(validation->shownTermHash));

  if (status.size() != 1) return fail(unexpectedStatus(status));
  switch (status[0]) {
    case '0': {
      if (!validation->midiaA1) return done(0, "Unexpected midia");
      std::optional<std::string> csrFile;  // when this step makes the CSR
      if (DigitalTermSignature.empty()) {
        if (ReturnType == "GET_HASH") {
          if (!DigitalTermHash.empty()) {
            trace("Retorna hash para assinatura: " + boundedText(DigitalTermHash));
            return done(91, DigitalTermHash);
          }
          trace("Não possui termo digital para ser assinado");
          return done(92);
        }
        if (Csr.empty()) {
          trace("Gera chave privada e assinatura do termo digital");
          auto made = GerarChaves();
          if (!made) return fail("Unexpected status: " + made.error().message);
          // The key file is named, never handed out.
          if (!made->ready) return produced(5, *FileStorage, made->file, false);
          csrFile = made->file;
        }
      }
      if (!DigitalTermHash.empty()) {
        auto checked = verificarTermoAssinado(DigitalTermSignature, DigitalTermHash, Csr);
        if (!checked) return fail("Unexpected status: " + checked.error().message);
      }
      if (auto submitted = SubmeterCSR(); !submitted) {
        return fail("Unexpected status: " + submitted.error().message);
      }
      // The browser's own CSR is no file here: the answer names the folder.
      if (!csrFile) return done(10, FileStorage->PathOf(""));
      return produced(10, *FileStorage, *csrFile, true);
    }
    case '1': return done(20);
    case '2': {
      if (ReturnType == "GET_HASH") return done(94);
      auto retrieved = RecuperarCrt();
      if (!retrieved) return fail("Unexpected status: " + retrieved.error().message);
      return produced(retrieved->product == Retrieval::Product::P7b ? 93 : 30, *FileStorage, retrieved->file, true);
    }
    case '8': return done(98);
    case '9': return done(99);
    default: return fail(unexpectedStatus(status));
  }
}

Result<void> RuderazAvizuz::SubmeterCSR() {
  RequisicaoEmissao request{"PKCS7",
                            "AWS Lambda A1",
                            "AWS Lambda",
                            std::string(kSistemaOperacional),
                            std::string(kVersao),
                            Csr,
                            DigitalTermSignature,
                            {NetInterface{"lo", "127.0.0.1", "lo"}},
                            std::nullopt};
  if (!AppId.empty()) request.AppIdInfo = calcAppToken();
  const std::string text = toJson(request);
  if (Debug) scope_->lines({"REQUISIÇÃO PARA EMISSÃO DO CERTIFICADO:", text});

  auto body = hmacSend(kIssuePath, text, MacSession::Inside);
  if (!body) return fail("HTTP Request Error: " + body.error().message);
  trace(bodyForLog(*body));
  return readSubmissionAnswer(*body);
}

AppIdRecord RuderazAvizuz::calcAppToken() {
  AppIdRecord record;
  record.AppId = AppId;
  record.Nonce = makeNonce();
  const std::string hkey = sha256Hex(AppKey);
  const std::string hcsr = sha256Hex(Csr);
  record.Token = sha256Hex(AppId + hkey + hcsr + record.Nonce);
  trace("ID...: " + record.AppId);
  trace("HCSR.: " + hcsr);
  trace("NONCE: " + record.Nonce);
  trace("TOKEN: " + record.Token);
  return record;
}

}  // namespace zavivede::issuance
