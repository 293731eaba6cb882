#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/records.h"
#include "http/client/http_client.h"
#include "issuance/file_storage.h"
#include "issuance/key_material.h"
#include "issuance/secret_bytes.h"

// The client of the certification authority's registration web service, and
// the issuance steps it runs: validation, key material, submission, and the
// retrieval of the issued chain with the PFX. One object serves one browser
// request and dies with it.
namespace zavivede::issuance {

// A cookie of a reply's Set-Cookie line.
struct Cookie {
  std::string name;
  std::string value;
  std::vector<std::string> attributes;  // "Path=/", "HttpOnly", ... as received
};

// Form fields by name; names are written in ascending byte order.
using FormFields = std::map<std::string, std::vector<std::string>>;

// "name=value" pairs form-encoded (formEncode) and joined by "&", names in
// ascending byte order.
std::string encodeForm(const FormFields& fields);
// The cookies of a Set-Cookie value; unset when the line is not a valid cookie.
std::optional<Cookie> parseSetCookie(std::string_view line);

// The first 16 bytes of the request code name its work files. A shorter code,
// or one with "/" or NUL among them, is refused before any file is touched.
Result<std::string> workFileBase(std::string_view username);

// Result of one issuance step.
struct StepResult {
  int64_t code = 0;
  std::string text;
  std::optional<Error> error;
};

// Result of the retrieval: 0 on success; 93 with the P7B's path as the
// error's text when the P7B is the answer; 0 with an error on failure.
struct RetrievalResult {
  int64_t code = 0;
  std::optional<Error> error;
};

// The application token sent with the issuance request.
struct AppIdRecord {
  std::string AppId;
  std::string Token;
  std::string Nonce;
};

struct NetInterface {
  std::string Nome;
  std::string Ip;
  std::string Mac;
};

// The issuance request, written in this order.
struct RequisicaoEmissao {
  std::string Tipo;
  std::string Token;
  std::string Computador;
  std::string SistemaOperacional;
  std::string Versao;
  std::string Csr;
  std::string DigitalTermSignature;
  std::vector<NetInterface> NetInterfaces;
  std::optional<AppIdRecord> AppIdInfo;
};

inline auto recordFields(std::type_identity<AppIdRecord>) {
  return std::tuple{field("appid", &AppIdRecord::AppId), field("token", &AppIdRecord::Token),
                    field("nonce", &AppIdRecord::Nonce)};
}

inline auto recordFields(std::type_identity<NetInterface>) {
  return std::tuple{field("nome", &NetInterface::Nome), field("ip", &NetInterface::Ip),
                    field("mac", &NetInterface::Mac)};
}

inline auto recordFields(std::type_identity<RequisicaoEmissao>) {
  return std::tuple{field("tipo", &RequisicaoEmissao::Tipo),
                    field("token", &RequisicaoEmissao::Token),
                    field("computador", &RequisicaoEmissao::Computador),
                    field("sistema_operacional", &RequisicaoEmissao::SistemaOperacional),
                    field("versao", &RequisicaoEmissao::Versao),
                    field("csr", &RequisicaoEmissao::Csr),
                    field("digitalterm_signature", &RequisicaoEmissao::DigitalTermSignature),
                    field("interfaces", &RequisicaoEmissao::NetInterfaces),
                    field("app", &RequisicaoEmissao::AppIdInfo)};
}

// Fixed texts of the issuance request: 23 and 7 characters.
inline constexpr std::string_view kSistemaOperacional = "AWS Lambda / Linux / cc";
inline constexpr std::string_view kVersao = "gcc12.2";
static_assert(kSistemaOperacional.size() == 23 && kSistemaOperacional.starts_with("AWS Lambda / Linux / "));
static_assert(kVersao.size() == 7);

inline constexpr std::string_view kValidatePath = "/webservice/valida-dados-emissao";
inline constexpr std::string_view kIssuePath = "/webservice/emitir-certificado";
inline constexpr std::string_view kRetrievePath = "/webservice/recuperar-certificado";
inline constexpr std::string_view kSessionMessage = R"({"session":"_Zadoru_HMAC_Session_Request_"})";

class RuderazAvizuz {
 public:
  // Requests go through the given client, which outlives the object.
  explicit RuderazAvizuz(http::HttpClient& http);
  ~RuderazAvizuz();
  RuderazAvizuz(const RuderazAvizuz&) = delete;
  RuderazAvizuz& operator=(const RuderazAvizuz&) = delete;

  // What the caller fills: the starting values and the browser's request.
  std::string Username;  // the request code ("solicitacao")
  std::string Password;  // never shown: keys the MAC, the key file and the PFX
  std::string BaseUrl;   // the pool service, without a trailing "/"
  std::shared_ptr<ObjectStorageInterface> FileStorage;
  bool Debug = false;
  std::string AppId;
  std::string AppKey;  // never shown
  bool PhaseOneSplit = false;
  std::string ReturnType;
  std::string Csr;
  std::string DigitalTermHash;
  std::string DigitalTermSignature;

  // The client's own state.
  std::vector<Cookie> cookies;
  std::string nonce1;
  std::string nonce2;
  bool useSession = false;
  bool sessionStarted = false;
  int64_t sessionCounter = 0;
  std::string urlAr;
  std::string status;

  // Transport.
  Result<std::string> LocalizarAR(std::string_view baseUrl);
  std::string getNonce1(bool forceNew);
  std::string hmacCalc(std::string_view mensagem) const;
  Result<std::string> send(std::string_view urlReq, const FormFields& params, bool includeCookies);
  Result<void> startSession(std::string_view urlReq);
  Result<std::string> hmacSend(std::string_view urlReq, std::string_view mensagem);

  // Key material. GerarChaves answers true when the CSR is made and the term,
  // if any, signed; false when it stopped after storing a new key.
  Result<bool> GerarChaves();
  Result<std::string> GerarCSR(EVP_PKEY* privKey);
  Result<void> AssinarTermo(EVP_PKEY* privKey);
  Result<void> verificarTermoAssinado(std::string_view digitalTermSignature, std::string_view digitalTermHash,
                                      std::string_view csrBytes) const;
  Result<Bytes> encryptData(std::span<const uint8_t> src) const;
  Result<SecretBytes> decryptData(std::span<const uint8_t> src) const;

  // The workflow step.
  StepResult Iniciar();
  Result<void> SubmeterCSR();
  AppIdRecord calcAppToken();
  RetrievalResult RecuperarCrt();

  // The request's message: {"mensagem":"<Username>"}.
  std::string validationMessage() const;

 private:
  void trace(std::string_view line) const;
  // Reads, opens and parses the key file the storage names now.
  Result<PKey> loadKeyFile();

  http::HttpClient* http_;
};

}  // namespace zavivede::issuance
