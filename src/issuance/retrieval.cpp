// The issued chain fetched once and kept as the ".p7b" file, and the PFX made
// of it with the key of this machine.
#include <openssl/bio.h>

#include "base/console.h"
#include "base/handles.h"
#include "base/log_body.h"
#include "issuance/issue_certificate.h"
#include "issuance/pfx.h"
#include "issuance/reply_json.h"

namespace zavivede::issuance {
namespace {

std::string subjectLine(const X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

RetrievalResult failure(std::string message) { return {0, Error(std::move(message))}; }

}  // namespace

RetrievalResult RuderazAvizuz::RecuperarCrt() {
  auto base = workFileBase(Username);
  if (!base) return {0, base.error()};

  FileStorage->SetName(*base + ".pfx");
  auto pfxExists = FileStorage->FileExists();
  if (!pfxExists) return failure("Erro ao verificar PFX: " + pfxExists.error().message);
  if (*pfxExists && Debug) {
    trace("PFX já existe");
    return {};
  }

  FileStorage->SetName(*base + ".p7b");
  auto p7bExists = FileStorage->FileExists();
  if (!p7bExists) return failure("Erro ao verificar P7B: " + p7bExists.error().message);
  std::string p7b;
  if (!*p7bExists) {
    useSession = false;
    sessionStarted = false;
    auto body = hmacSend(kRetrievePath, validationMessage());
    if (!body) return failure("HTTP Request Error: " + body.error().message);
    JsonValue reply = parseReplyObject(*body);
    const JsonValue* mensagem = member(reply, "mensagem");
    const std::string* state = mensagem ? textMember(*mensagem, "status") : nullptr;
    if (!state || *state != "sucesso") return failure("Falha ao recuperar Certificado");
    const std::string* data = textMember(*mensagem, "data");
    if (!data) return failure("Falha ao recuperar Certificado: \"data\" não é um texto");
    p7b = *data;
    // The chain is in hand; a file that cannot be kept only means it is
    // fetched again next time.
    if (auto written = FileStorage->Write(asBytes(p7b)); !written) {
      console::log("Erro ao gravar P7B: " + written.error().message);
    }
    trace(bodyForLog(p7b));
  } else {
    trace("P7B já existe");
    auto stored = FileStorage->Read();
    if (!stored) return failure("Erro ao ler P7B: " + stored.error().message);
    p7b.assign(stored->begin(), stored->end());
  }

  if (ReturnType == "GET_P7B") return {93, Error(FileStorage->GetName())};

  auto certificates = readP7bCertificates(p7b);
  if (!certificates) return failure("Erro ao ler P7B: " + certificates.error().message);
  if (Debug) {
    for (const X509Cert& certificate : *certificates) trace(subjectLine(certificate.get()));
  }

  FileStorage->SetName(*base + ".key");
  auto key = loadKeyFile();
  if (!key) return {0, key.error()};
  auto pfx = buildPfxFromChain(key->get(), *certificates, Password);
  if (!pfx) return failure("Erro ao gerar PFX: " + pfx.error().message);

  FileStorage->SetName(*base + ".pfx");
  if (auto written = FileStorage->Write(*pfx, FileAccess::OwnerOnly); !written) {
    return failure("Erro ao gravar PFX: " + written.error().message);
  }
  return {};
}

}  // namespace zavivede::issuance
