// One issuance step: ask the registration server where the request stands,
// then do what that state calls for: make the key material and submit it, or
// fetch the issued chain and make the PFX of it.
#include "issuance/workflow.h"

#include <openssl/bio.h>

#include <fmt/format.h>

#include "base/console.h"
#include "base/handles.h"
#include "base/json_text.h"
#include "base/log_body.h"
#include "base/records.h"
#include "issuance/authority_answers.h"
#include "issuance/key_material.h"
#include "issuance/pfx.h"
#include "issuance/pseudo_random.h"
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

// The CSR's work file, which GerarCSR writes.
std::string csrFileOf(std::string_view base) { return std::string(base) + ".csr"; }

// A certificate's subject, for the trace.
std::string subjectLine(const X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

RuderazAvizuz::RuderazAvizuz(http::HttpClient& http, http::RequestScope& scope)
    : FileStorage(std::make_shared<issuance::FileStorage>()), scope_(&scope), service_(http, scope, *this) {}

RuderazAvizuz::RuderazAvizuz(http::HttpClient& http)
    : FileStorage(std::make_shared<issuance::FileStorage>()),
      ownScope_(std::make_unique<http::RequestScope>()),
      scope_(ownScope_.get()),
      service_(http, *scope_, *this) {}

std::string RuderazAvizuz::validationMessage() const {
  std::string message = "{\"mensagem\":";
  appendJsonString(message, Username);
  return message + "}";
}

void RuderazAvizuz::trace(std::string_view line) const {
  if (Debug) scope_->line(line);
}

Result<std::string> RuderazAvizuz::LocalizarAR(std::string_view baseUrl) { return service_.LocalizarAR(baseUrl); }

Result<std::string> RuderazAvizuz::hmacSend(std::string_view urlReq, std::string_view mensagem, MacSession session) {
  return service_.hmacSend(urlReq, mensagem, session);
}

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
  if (!step) return std::unexpected(step.error());

  const std::string message = validationMessage();
  auto body = hmacSend(kValidatePath, message, MacSession::Outside);
  if (!body) return fail("HTTP Request Error: ", body.error());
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
          if (!made) return fail("Unexpected status: ", made.error());
          // The key file is named, never handed out.
          if (!made->ready) return produced(5, *FileStorage, made->file, false);
          csrFile = made->file;
        }
      }
      if (!DigitalTermHash.empty()) {
        auto checked = verificarTermoAssinado(DigitalTermSignature, DigitalTermHash, Csr);
        if (!checked) return fail("Unexpected status: ", checked.error());
      }
      if (auto submitted = SubmeterCSR(); !submitted) {
        return fail("Unexpected status: ", submitted.error());
      }
      // The browser's own CSR is no file here: the answer names the folder.
      if (!csrFile) return done(10, FileStorage->PathOf(""));
      return produced(10, *FileStorage, *csrFile, true);
    }
    case '1': return done(20);
    case '2': {
      if (ReturnType == "GET_HASH") return done(94);
      auto retrieved = RecuperarCrt();
      if (!retrieved) return fail("Unexpected status: ", retrieved.error());
      return produced(retrieved->product == Retrieval::Product::P7b ? 93 : 30, *FileStorage, retrieved->file, true);
    }
    case '8': return done(98);
    case '9': return done(99);
    default: return fail(unexpectedStatus(status));
  }
}

// The key material: the key made or reused, the CSR written, the term signed.
Result<Bytes> RuderazAvizuz::encryptData(std::span<const uint8_t> src) const { return sealWithPassword(src, Password.view()); }

Result<SecretBytes> RuderazAvizuz::decryptData(std::span<const uint8_t> src) const {
  return openWithPassword(src, Password.view());
}

Result<PKey> RuderazAvizuz::loadKeyFile() {
  auto sealed = FileStorage->Read();
  if (!sealed) return fail("Erro ao carregar chave: ", sealed.error());
  auto der = decryptData(*sealed);
  if (!der) return fail("Erro ao decriptografar chave: ", der.error());
  auto key = fromPkcs1Der(*der);
  if (!key) return fail("Erro ao processar chave: ", key.error());
  return key;
}

void RuderazAvizuz::removeLeftovers(std::string_view base) {
  for (std::string_view extension : {".key", ".csr", ".p7b", ".pfx"}) {
    FileStorage->SetName(std::string(base) + std::string(extension));
    // Left in place, they cost room and, for a key, a second copy of it;
    // the step itself goes on either way.
    if (auto removed = FileStorage->RemoveLeftovers(); !removed) scope_->log(removed.error().message);
  }
}

Result<KeyMaterial> RuderazAvizuz::GerarChaves() {
  auto base = workFileBase(Username);
  if (!base) return std::unexpected(base.error());
  // A step killed while it wrote a work file (the key among them) leaves
  // its temporary file; this code's steps run one at a time, so whatever
  // is there now is such a leftover.
  removeLeftovers(*base);
  const std::string keyFile = *base + ".key";
  FileStorage->SetName(keyFile);
  auto exists = FileStorage->FileExists();
  if (!exists) return fail("Erro ao verificar chave: ", exists.error());

  PKey key;
  if (*exists) {
    trace("Já existe chave privada");
    auto stored = loadKeyFile();
    if (!stored) return std::unexpected(stored.error());
    key = std::move(*stored);
  } else {
    auto made = generateRsaKey();
    if (!made) return fail("Erro ao gerar chave: ", made.error());
    auto der = toPkcs1Der(made->get());
    if (!der) return fail("Erro ao encriptar chave: ", der.error());
    auto sealed = encryptData(*der);
    if (!sealed) return fail("Erro ao encriptar chave: ", sealed.error());
    // The key file is created, never replaced: a key that may already be
    // behind a submitted CSR must survive whatever runs next to this step.
    auto written = FileStorage->WriteNew(*sealed, FileAccess::OwnerOnly);
    if (!written) return fail("Erro ao gravar chave: ", written.error());
    if (*written == NewFile::AlreadyThere) {
      // Another step stored its key first: that one is the request's key.
      auto regular = FileStorage->FileExists();
      if (!regular) return fail("Erro ao verificar chave: ", regular.error());
      if (!*regular) return fail("Erro ao gravar chave: " + FileStorage->GetName() + ": o caminho já existe e não é um arquivo");
      trace("Já existe chave privada");
      auto stored = loadKeyFile();
      if (!stored) return std::unexpected(stored.error());
      key = std::move(*stored);
    } else {
      if (PhaseOneSplit) return KeyMaterial{false, keyFile};
      key = std::move(*made);
    }
  }

  auto csr = GerarCSR(key.get());
  if (!csr) return fail("Erro ao gravar CSR: ", csr.error());
  Csr = std::move(*csr);
  if (auto signedTerm = AssinarTermo(key.get()); !signedTerm) return std::unexpected(signedTerm.error());
  trace(Csr);
  trace(DigitalTermSignature);
  return KeyMaterial{true, csrFileOf(*base)};
}

Result<std::string> RuderazAvizuz::GerarCSR(EVP_PKEY* privKey) {
  auto base = workFileBase(Username);
  if (!base) return std::unexpected(base.error());
  auto der = makeCsrDer(privKey, Username);
  if (!der) return std::unexpected(der.error());
  std::string armoured = armourCsr(*der);
  FileStorage->SetName(csrFileOf(*base));
  auto written = FileStorage->Write(asBytes(armoured));
  if (!written) return fail("Erro ao gravar CSR: ", written.error());
  return armoured;
}

Result<void> RuderazAvizuz::AssinarTermo(EVP_PKEY* privKey) {
  if (DigitalTermHash.empty()) {
    trace("Certificado SEM termo de titularidade digital");
    return {};
  }
  auto block = termBlockFromHex(DigitalTermHash);
  if (!block) return std::unexpected(block.error());
  auto signature = signTermBlock(privKey, *block);
  if (!signature) return fail("Erro ao assinar o termo digital: ", signature.error());
  DigitalTermSignature = armourTermSignature(*signature);
  return {};
}

Result<void> RuderazAvizuz::verificarTermoAssinado(std::string_view digitalTermSignature,
                                                   std::string_view digitalTermHash,
                                                   std::string_view csrBytes) const {
  return issuance::verificarTermoAssinado(digitalTermSignature, digitalTermHash, csrBytes, *scope_);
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
  if (!body) return fail("HTTP Request Error: ", body.error());
  trace(bodyForLog(*body));
  return readSubmissionAnswer(*body);
}

AppIdRecord RuderazAvizuz::calcAppToken() {
  AppIdRecord record;
  record.AppId = AppId;
  record.Nonce = makeNonce();
  const std::string hkey = sha256Hex(AppKey.view());
  const std::string hcsr = sha256Hex(Csr);
  record.Token = sha256Hex(AppId + hkey + hcsr + record.Nonce);
  trace("ID...: " + record.AppId);
  trace("HCSR.: " + hcsr);
  trace("NONCE: " + record.Nonce);
  trace("TOKEN: " + record.Token);
  return record;
}

// The issued chain fetched once and kept as the ".p7b" file, and the PFX made
// of it with the key of this machine.
Result<Retrieval> RuderazAvizuz::RecuperarCrt() {
  auto base = workFileBase(Username);
  if (!base) return std::unexpected(base.error());
  removeLeftovers(*base);

  const std::string pfxFile = *base + ".pfx";
  const std::string p7bFile = *base + ".p7b";
  FileStorage->SetName(pfxFile);
  auto pfxExists = FileStorage->FileExists();
  if (!pfxExists) return fail("Erro ao verificar PFX: ", pfxExists.error());
  if (*pfxExists && Debug) {
    trace("PFX já existe");
    return Retrieval{Retrieval::Product::Pfx, pfxFile};
  }

  FileStorage->SetName(p7bFile);
  auto p7bExists = FileStorage->FileExists();
  if (!p7bExists) return fail("Erro ao verificar P7B: ", p7bExists.error());
  std::string p7b;
  if (!*p7bExists) {
    auto body = hmacSend(kRetrievePath, validationMessage(), MacSession::Outside);
    if (!body) return fail("HTTP Request Error: ", body.error());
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
    if (!stored) return fail("Erro ao ler P7B: ", stored.error());
    p7b.assign(stored->begin(), stored->end());
  }

  if (ReturnType == "GET_P7B") return Retrieval{Retrieval::Product::P7b, p7bFile};

  auto certificates = readP7bCertificates(p7b);
  if (!certificates) return fail("Erro ao ler P7B: ", certificates.error());
  if (Debug) {
    for (const X509Cert& certificate : *certificates) trace(subjectLine(certificate.get()));
  }

  FileStorage->SetName(*base + ".key");
  auto key = loadKeyFile();
  if (!key) return std::unexpected(key.error());
  auto pfx = buildPfxFromChain(key->get(), *certificates, Password.view());
  if (!pfx) return fail("Erro ao gerar PFX: ", pfx.error());

  FileStorage->SetName(pfxFile);
  if (auto written = FileStorage->Write(*pfx, FileAccess::OwnerOnly); !written) {
    return fail("Erro ao gravar PFX: ", written.error());
  }
  return Retrieval{Retrieval::Product::Pfx, pfxFile};
}

}  // namespace zavivede::issuance
