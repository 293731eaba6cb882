#include "signing/token_login.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/secret.h"
#include "platform/pkcs11/pkcs11_error.h"
#include "signing/inventory.h"

namespace zavivede::signing {
namespace {

// One search of a token fetches at most this many certificate objects; a
// certificate beyond them cannot be logged in.
constexpr CK_ULONG kMaxObjects = 100;

void logError(const console::Output& out, std::string_view step, CK_RV rv) {
  out.log(fmt::format("pkcs11_login => {}: {}", step, platform::pkcs11ErrorText(rv)));
}

// The certificate objects of the session's token, in the token's order.
std::vector<CK_OBJECT_HANDLE> findCertificates(const CertificateContext& entry, const console::Output& out) {
  CK_FUNCTION_LIST_PTR module = entry.context;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE query{CKA_CLASS, &certificateClass, sizeof certificateClass};
  if (CK_RV rv = module->C_FindObjectsInit(entry.session, &query, 1); rv != CKR_OK) {
    // No search was started, so there is nothing to fetch or to end; ending
    // one here could only cut short a search someone else has open.
    logError(out, "FindObjectsInit", rv);
    return {};
  }
  std::vector<CK_OBJECT_HANDLE> handles(kMaxObjects);
  CK_ULONG found = 0;
  if (CK_RV rv = module->C_FindObjects(entry.session, handles.data(), kMaxObjects, &found); rv != CKR_OK) {
    logError(out, "FindObjects", rv);
    found = 0;
  }
  handles.resize(std::min(found, kMaxObjects));
  if (CK_RV rv = module->C_FindObjectsFinal(entry.session); rv != CKR_OK) logError(out, "FindObjectsFinal", rv);
  return handles;
}

struct TokenObject {
  bool trusted = false;
  std::string label;
  std::string value;
};

// Reads CKA_TRUSTED, CKA_LABEL and CKA_VALUE: lengths first, then the values.
// A failed read leaves all three empty.
TokenObject readObject(const CertificateContext& entry, CK_OBJECT_HANDLE object, const console::Output& out) {
  std::array<CK_ATTRIBUTE, 3> attributes{{{CKA_TRUSTED, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}}};
  CK_RV rv = entry.context->C_GetAttributeValue(entry.session, object, attributes.data(), attributes.size());
  if (rv != CKR_OK) {
    out.log(fmt::format("pkcs11_login => err {}", platform::pkcs11ErrorText(rv)));
    return {};
  }
  std::array<std::string, 3> values;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      attributes[i].ulValueLen = 0;
      continue;
    }
    values[i].resize(attributes[i].ulValueLen);
    attributes[i].pValue = values[i].data();
  }
  rv = entry.context->C_GetAttributeValue(entry.session, object, attributes.data(), attributes.size());
  if (rv != CKR_OK) {
    out.log(fmt::format("pkcs11_login => err {}", platform::pkcs11ErrorText(rv)));
    return {};
  }
  for (size_t i = 0; i < attributes.size(); ++i) {
    CK_ULONG length = attributes[i].ulValueLen;
    values[i].resize(length == CK_UNAVAILABLE_INFORMATION ? 0 : std::min<CK_ULONG>(length, values[i].size()));
  }
  return TokenObject{
      .trusted = !values[0].empty() && static_cast<unsigned char>(values[0][0]) == 1,
      .label = std::move(values[1]),
      .value = std::move(values[2]),
  };
}

// A token that turned the PIN down is not asked again during the same login:
// every wrong try counts towards locking the token.
struct Token {
  CK_FUNCTION_LIST_PTR module;
  CK_SLOT_ID slot;
  bool operator==(const Token&) const = default;
};

bool logIn(const CertificateContext& entry, std::string_view password, std::vector<Token>& refused,
           const console::Output& out) {
  CK_SESSION_INFO info{};
  CK_STATE state = 0;
  if (CK_RV rv = entry.context->C_GetSessionInfo(entry.session, &info); rv == CKR_OK) {
    state = info.state;
  } else {
    logError(out, "GetSessionInfo", rv);
  }
  if (state == CKS_RW_USER_FUNCTIONS) {
    out.log("pkcs11_login => Already logged");
    return true;
  }
  if (state != CKS_RW_PUBLIC_SESSION) return false;

  Token token{entry.context, info.slotID};
  if (std::ranges::find(refused, token) != refused.end()) return false;
  out.log("pkcs11_login => Need login");

  // An empty PIN means none: the token may ask for it on its own reader.
  std::vector<CK_UTF8CHAR, WipingAllocator<CK_UTF8CHAR>> pin(password.begin(), password.end());
  CK_RV rv = entry.context->C_Login(entry.session, CKU_USER, pin.empty() ? nullptr : pin.data(), pin.size());
  if (rv != CKR_OK) {
    logError(out, "Error Login", rv);
    refused.push_back(token);
    return false;
  }
  out.log("pkcs11_login => Login ok");
  return true;
}

}  // namespace

bool logInIdentity(const platform::Identity& identity, std::string_view password, const console::Output& out) {
  platform::TokenPlace place = identity.place();
  if (!place.onToken) return false;
  if (!place.needsLogin) {
    out.log("pkcs11_login => Already logged");
    return true;
  }
  out.log("pkcs11_login => Need login");
  auto login = identity.logIn(password);
  if (!login) {
    out.log(fmt::format("pkcs11_login => Error Login: {}", login.error().message));
    return false;
  }
  out.log(*login == platform::TokenLogin::AlreadyLoggedIn ? "pkcs11_login => Already logged"
                                                          : "pkcs11_login => Login ok");
  // The identity was published needing the PIN, and from now on is not: the
  // entry's flag cleared, as a login over the token lists clears it.
  out.log("pkcs11_login => Login ok, RequirePassword = false");
  return true;
}

void TokenLists::reset() {
  auto held = lock();
  held.certificates.clear();
  held.certificateContextList.clear();
}

bool pkcs11_login(TokenLists& lists, std::string_view cn, std::string_view Alias, std::string_view Password,
                  const console::Output& out) {
  auto held = lists.lock();
  std::vector<Token> refused;
  for (const CertificateContext& entry : held.certificateContextList) {
    if (entry.context == nullptr) continue;
    for (CK_OBJECT_HANDLE object : findCertificates(entry, out)) {
      TokenObject found = readObject(entry, object, out);
      // A trusted object is a chain certificate, not one of the user's.
      if (found.trusted) continue;
      std::string alias = certificateAlias(
          std::span(reinterpret_cast<const uint8_t*>(found.value.data()), found.value.size()));
      if (found.label != cn || alias != Alias) continue;
      if (!logIn(entry, Password, refused, out)) continue;

      for (Certificate& certificate : held.certificates) {
        if (std::cmp_equal(certificate.Slot, entry.slodId) && certificate.Alias == alias &&
            certificate.CN == found.label) {
          certificate.RequirePassword = false;
          out.log("pkcs11_login => Login ok, RequirePassword = false");
          break;
        }
      }
      return true;
    }
  }
  return false;
}

bool logInIdentityToken(platform::IdentityStore& store, std::string_view cn, std::string_view alias,
                        std::string_view password, const console::Output& out) {
  platform::IdentityIndex index(store);
  return logInIdentityToken(index, cn, alias, password, out);
}

bool logInIdentityToken(platform::IdentityIndex& index, std::string_view cn, std::string_view alias,
                        std::string_view password, const console::Output& out) {
  auto lookup = index.find(cn, alias);
  return lookup && lookup->found && logInIdentity(lookup->found->identity(), password, out);
}

}  // namespace zavivede::signing
