#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/handles.h"
#include "http/client/http_client.h"
#include "http/request_scope.h"
#include "issuance/file_storage.h"
#include "issuance/issuance_records.h"
#include "issuance/registration_service.h"
#include "issuance/secret_bytes.h"

// One issuance step at the certification authority's registration web
// service: the client object, which asks where the request stands and does
// what that state calls for (validation, key material, submission, and the
// retrieval of the issued chain with the PFX). One object serves one browser
// request and dies with it.
namespace zavivede::issuance {

// What one issuance step did: the code, and the text the browser reads as
// the detail. A step that failed gives its error instead.
struct StepAnswer {
  int64_t code = 0;
  std::string text;
  // The work file the step produced for the browser to take (the CSR, the
  // P7B or the PFX), by its name in the storage; empty when there is none.
  std::string file;
};

// What GerarChaves leaves in the storage: a ready key material (the CSR
// written, the term signed if there is one) and the CSR file, or, when it
// stopped right after storing a new key, the key file alone.
struct KeyMaterial {
  bool ready = false;
  std::string file;  // its name in the storage
};

// What the retrieval produced: the PFX, or the P7B alone when the caller
// asked for the chain ("GET_P7B").
struct Retrieval {
  enum class Product { Pfx, P7b };
  Product product = Product::Pfx;
  std::string file;  // its name in the storage
};

class RuderazAvizuz : public IssueInput {
 public:
  // Requests go through the given client, which outlives the object, for
  // the request the step runs for: its lines are written through that
  // request's scope, and once the step's work must stop (its page left) the
  // step stops where it waits (a request to the service, another step of the
  // same request code) and fails; nothing more is sent for it. Without a
  // request, the step has a scope of its own that nothing ends.
  RuderazAvizuz(http::HttpClient& http, http::RequestScope& scope);
  explicit RuderazAvizuz(http::HttpClient& http);
  RuderazAvizuz(const RuderazAvizuz&) = delete;
  RuderazAvizuz& operator=(const RuderazAvizuz&) = delete;

  // Where the request's work files live.
  std::shared_ptr<ObjectStorageInterface> FileStorage;

  // Transport, spoken by the registration service for this object's input.
  // LocalizarAR also keeps the chosen server for the requests that follow.
  Result<std::string> LocalizarAR(std::string_view baseUrl);
  Result<std::string> hmacSend(std::string_view urlReq, std::string_view mensagem, MacSession session);

  // The workflow step.
  Result<StepAnswer> Iniciar();
  Result<void> SubmeterCSR();
  AppIdRecord calcAppToken();
  Result<Retrieval> RecuperarCrt();

  // Key material.
  Result<KeyMaterial> GerarChaves();
  Result<std::string> GerarCSR(EVP_PKEY* privKey);
  Result<void> AssinarTermo(EVP_PKEY* privKey);
  Result<void> verificarTermoAssinado(std::string_view digitalTermSignature, std::string_view digitalTermHash,
                                      std::string_view csrBytes) const;
  Result<Bytes> encryptData(std::span<const uint8_t> src) const;
  Result<SecretBytes> decryptData(std::span<const uint8_t> src) const;

  // The request's message: {"mensagem":"<Username>"}.
  std::string validationMessage() const;

 private:
  void trace(std::string_view line) const;
  // Reads, opens and parses the key file the storage names now.
  Result<PKey> loadKeyFile();
  // Removes what a step that died while writing the request's work files
  // left next to them: temporary files, a sealed key or a PFX among them.
  void removeLeftovers(std::string_view base);

  std::unique_ptr<http::RequestScope> ownScope_;
  http::RequestScope* scope_;
  RegistrationService service_;
  std::string status;  // the last status validation gave
};

}  // namespace zavivede::issuance
