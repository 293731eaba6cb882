#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>

#include "base/records.h"

// The records of an issuance step: what its caller fills, with the browser's
// JSON keys, and the issuance request it submits, with its JSON keys in the
// order the service reads them.
namespace zavivede::issuance {

// What the caller fills of the client: its starting values, then the
// browser's request laid over them. The storage (FileStorage) is set apart:
// it is never the browser's.
struct IssueInput {
  std::string Username;  // the request code ("solicitacao")
  std::string Password;  // never shown: keys the MAC, the key file and the PFX
  std::string BaseUrl;   // the pool service, without a trailing "/"
  bool Debug = false;
  std::string AppId;
  std::string AppKey;  // never shown
  bool PhaseOneSplit = false;
  std::string ReturnType;
  std::string Csr;
  std::string DigitalTermHash;
  std::string DigitalTermSignature;

  IssueInput() = default;
  IssueInput(const IssueInput&) = default;
  IssueInput& operator=(const IssueInput&) = default;
  // Wipes the password and the application key.
  ~IssueInput() {
    OPENSSL_cleanse(Password.data(), Password.size());
    OPENSSL_cleanse(AppKey.data(), AppKey.size());
  }
};

// The browser's JSON keys are the field names.
inline auto recordFields(std::type_identity<IssueInput>) {
  using I = IssueInput;
  return std::tuple{field("Username", &I::Username),
                    field("Password", &I::Password),
                    field("BaseUrl", &I::BaseUrl),
                    field("Debug", &I::Debug),
                    field("AppId", &I::AppId),
                    field("AppKey", &I::AppKey),
                    field("PhaseOneSplit", &I::PhaseOneSplit),
                    field("ReturnType", &I::ReturnType),
                    field("Csr", &I::Csr),
                    field("DigitalTermHash", &I::DigitalTermHash),
                    field("DigitalTermSignature", &I::DigitalTermSignature)};
}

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

}  // namespace zavivede::issuance
