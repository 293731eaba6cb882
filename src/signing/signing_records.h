#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/records.h"
#include "base/secret.h"
#include "signing/certificate.h"

// The records exchanged with the remote signing service, with their JSON keys
// in the order they are written.
namespace zavivede::signing {

inline auto recordFields(std::type_identity<Certificate>) {
  return std::tuple{field("cn", &Certificate::CN), field("x509", &Certificate::X509),
                    field("alias", &Certificate::Alias), field("slot", &Certificate::Slot),
                    field("requirePassword", &Certificate::RequirePassword)};
}

// A pending certificate login held by the service for the user's session.
struct LoginTransaction {
  std::string Action;
  std::string Cn;
  std::string Alias;
  Secret Password;  // the token PIN
};

inline auto recordFields(std::type_identity<LoginTransaction>) {
  return std::tuple{field("action", &LoginTransaction::Action), field("cn", &LoginTransaction::Cn),
                    field("alias", &LoginTransaction::Alias), field("password", &LoginTransaction::Password)};
}

struct Document {
  std::string MessageDigestRaw;
  std::string SignatureRaw;
  std::string Status;
};

inline auto recordFields(std::type_identity<Document>) {
  return std::tuple{field("messageDigestRaw", &Document::MessageDigestRaw),
                    field("signatureRaw", &Document::SignatureRaw), field("status", &Document::Status)};
}

struct AuthData {
  std::string Provider;
  Certificate DefaultCertificate;
};

inline auto recordFields(std::type_identity<AuthData>) {
  return std::tuple{field("provider", &AuthData::Provider),
                    field("default_certificate", &AuthData::DefaultCertificate)};
}

// A signing transaction: the digests to sign and the certificate to sign with.
struct Transaction {
  std::string Id;
  std::string Action;
  std::string Time;
  std::optional<std::vector<Document>> Documents;  // null when absent
  signing::AuthData AuthData;
};

inline auto recordFields(std::type_identity<Transaction>) {
  return std::tuple{field("id", &Transaction::Id), field("action", &Transaction::Action),
                    field("time", &Transaction::Time), field("documents", &Transaction::Documents),
                    field("authData", &Transaction::AuthData)};
}

// The digests a transaction asks to have signed, in document order.
inline std::vector<std::string> digestsToSign(const Transaction& transaction) {
  std::vector<std::string> digests;
  if (transaction.Documents) {
    for (const auto& document : *transaction.Documents) digests.push_back(document.MessageDigestRaw);
  }
  return digests;
}

}  // namespace zavivede::signing
