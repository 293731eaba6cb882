// The key material steps of the client object: the key made or reused, the
// CSR written, the term signed.
#include "base/console.h"
#include "issuance/issue_certificate.h"
#include "issuance/key_material.h"

namespace zavivede::issuance {
namespace {

// The CSR's work file, which GerarCSR writes.
std::string csrFile(std::string_view base) { return std::string(base) + ".csr"; }

}  // namespace

Result<Bytes> RuderazAvizuz::encryptData(std::span<const uint8_t> src) const { return sealWithPassword(src, Password); }

Result<SecretBytes> RuderazAvizuz::decryptData(std::span<const uint8_t> src) const {
  return openWithPassword(src, Password);
}

Result<PKey> RuderazAvizuz::loadKeyFile() {
  auto sealed = FileStorage->Read();
  if (!sealed) return fail("Erro ao carregar chave: " + sealed.error().message);
  auto der = decryptData(*sealed);
  if (!der) return fail("Erro ao decriptografar chave: " + der.error().message);
  auto key = fromPkcs1Der(*der);
  if (!key) return fail("Erro ao processar chave: " + key.error().message);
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
  if (!exists) return fail("Erro ao verificar chave: " + exists.error().message);

  PKey key;
  if (*exists) {
    trace("Já existe chave privada");
    auto stored = loadKeyFile();
    if (!stored) return std::unexpected(stored.error());
    key = std::move(*stored);
  } else {
    auto made = generateRsaKey();
    if (!made) return fail("Erro ao gerar chave: " + made.error().message);
    auto der = toPkcs1Der(made->get());
    if (!der) return fail("Erro ao encriptar chave: " + der.error().message);
    auto sealed = encryptData(*der);
    if (!sealed) return fail("Erro ao encriptar chave: " + sealed.error().message);
    // The key file is created, never replaced: a key that may already be
    // behind a submitted CSR must survive whatever runs next to this step.
    auto written = FileStorage->WriteNew(*sealed, FileAccess::OwnerOnly);
    if (!written) return fail("Erro ao gravar chave: " + written.error().message);
    if (*written == NewFile::AlreadyThere) {
      // Another step stored its key first: that one is the request's key.
      auto regular = FileStorage->FileExists();
      if (!regular) return fail("Erro ao verificar chave: " + regular.error().message);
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
  if (!csr) return fail("Erro ao gravar CSR: " + csr.error().message);
  Csr = std::move(*csr);
  if (auto signedTerm = AssinarTermo(key.get()); !signedTerm) return std::unexpected(signedTerm.error());
  trace(Csr);
  trace(DigitalTermSignature);
  return KeyMaterial{true, csrFile(*base)};
}

Result<std::string> RuderazAvizuz::GerarCSR(EVP_PKEY* privKey) {
  auto base = workFileBase(Username);
  if (!base) return std::unexpected(base.error());
  auto der = makeCsrDer(privKey, Username);
  if (!der) return std::unexpected(der.error());
  std::string armoured = armourCsr(*der);
  FileStorage->SetName(csrFile(*base));
  auto written = FileStorage->Write(asBytes(armoured));
  if (!written) return fail("Erro ao gravar CSR: " + written.error().message);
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
  if (!signature) return fail("Erro ao assinar o termo digital: " + signature.error().message);
  DigitalTermSignature = armourTermSignature(*signature);
  return {};
}

Result<void> RuderazAvizuz::verificarTermoAssinado(std::string_view digitalTermSignature,
                                                   std::string_view digitalTermHash,
                                                   std::string_view csrBytes) const {
  return issuance::verificarTermoAssinado(digitalTermSignature, digitalTermHash, csrBytes, *scope_);
}

}  // namespace zavivede::issuance
