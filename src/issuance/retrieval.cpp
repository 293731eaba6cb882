// The issued chain fetched once and kept as the ".p7b" file, and the PFX made
// of it with the key of this machine.
#include <openssl/bio.h>

#include "base/console.h"
#include "base/handles.h"
#include "base/log_body.h"
#include "issuance/authority_answers.h"
#include "issuance/issue_certificate.h"
#include "issuance/pfx.h"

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

}  // namespace

Result<Retrieval> RuderazAvizuz::RecuperarCrt() {
  auto base = workFileBase(Username);
  if (!base) return std::unexpected(base.error());
  removeLeftovers(*base);

  const std::string pfxFile = *base + ".pfx";
  const std::string p7bFile = *base + ".p7b";
  FileStorage->SetName(pfxFile);
  auto pfxExists = FileStorage->FileExists();
  if (!pfxExists) return fail("Erro ao verificar PFX: " + pfxExists.error().message);
  if (*pfxExists && Debug) {
    trace("PFX já existe");
    return Retrieval{Retrieval::Product::Pfx, pfxFile};
  }

  FileStorage->SetName(p7bFile);
  auto p7bExists = FileStorage->FileExists();
  if (!p7bExists) return fail("Erro ao verificar P7B: " + p7bExists.error().message);
  std::string p7b;
  if (!*p7bExists) {
    auto body = hmacSend(kRetrievePath, validationMessage(), MacSession::Outside);
    if (!body) return fail("HTTP Request Error: " + body.error().message);
    auto chain = readRetrievalAnswer(*body);
    if (!chain) return std::unexpected(chain.error());
    p7b = std::move(*chain);
    // The chain is in hand; a file that cannot be kept only means it is
    // fetched again next time.
    if (auto written = FileStorage->Write(asBytes(p7b)); !written) {
      scope_->log("Erro ao gravar P7B: " + written.error().message);
    }
    trace(bodyForLog(p7b));
  } else {
    trace("P7B já existe");
    auto stored = FileStorage->Read();
    if (!stored) return fail("Erro ao ler P7B: " + stored.error().message);
    p7b.assign(stored->begin(), stored->end());
  }

  if (ReturnType == "GET_P7B") return Retrieval{Retrieval::Product::P7b, p7bFile};

  auto certificates = readP7bCertificates(p7b);
  if (!certificates) return fail("Erro ao ler P7B: " + certificates.error().message);
  if (Debug) {
    for (const X509Cert& certificate : *certificates) trace(subjectLine(certificate.get()));
  }

  FileStorage->SetName(*base + ".key");
  auto key = loadKeyFile();
  if (!key) return std::unexpected(key.error());
  auto pfx = buildPfxFromChain(key->get(), *certificates, Password);
  if (!pfx) return fail("Erro ao gerar PFX: " + pfx.error().message);

  FileStorage->SetName(pfxFile);
  if (auto written = FileStorage->Write(*pfx, FileAccess::OwnerOnly); !written) {
    return fail("Erro ao gravar PFX: " + written.error().message);
  }
  return Retrieval{Retrieval::Product::Pfx, pfxFile};
}

}  // namespace zavivede::issuance
