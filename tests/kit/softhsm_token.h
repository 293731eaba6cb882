#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace zavivede::testing {

// Throws, naming the step, when a PKCS#11 call failed.
void checkPkcs11(CK_RV rv, std::string_view what);


class TokenDir;

// PINs of the prepared tokens.
inline constexpr std::string_view kTokenUserPin = "604211";
inline constexpr std::string_view kTokenSoPin = "so-7093";

// Labels of the prepared tokens and what they hold, in creation order:
// - kPersonalToken: "Alice Example" and "Bob Example" (user certificates),
//   "Root CA Example" (trusted only), "Carol Example" twice (the same
//   certificate stored as two objects);
// - kCrowdedToken: "Holder 000" to "Holder 104", more than a login looks at.
inline constexpr std::string_view kPersonalToken = "personal";
inline constexpr std::string_view kCrowdedToken = "crowded";
inline constexpr int kCrowdedCount = 105;

// A certificate object as the tests know it.
struct TokenCertificate {
  std::string label;  // also the subject's common name
  std::string der;
  std::string alias;  // lowercase hex SHA-256 of the DER bytes
};

// Lowercase hex SHA-256, computed with OpenSSL.
std::string sha256Hex(std::string_view bytes);

// The certificate a prepared token holds under the label.
const TokenCertificate& preparedCertificate(std::string_view label);

// A private copy of the prepared SoftHSM2 tokens with the module initialised on
// it. The tokens are made once per test program and copied for every instance,
// so tests may log in, fail logins and change objects freely. One instance at
// a time: the module is process-wide.
class SoftHsm {
 public:
  SoftHsm();
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  CK_FUNCTION_LIST_PTR module() const;

  // Slot ids change with every copy: tokens are found by label.
  CK_SLOT_ID slot(std::string_view tokenLabel) const;

  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, bool readWrite = true) const;
  void closeSession(CK_SESSION_HANDLE session) const;
  void loginUser(CK_SESSION_HANDLE session, std::string_view pin = kTokenUserPin) const;
  CK_STATE sessionState(CK_SESSION_HANDLE session) const;

  // Every certificate object the session sees, in the token's order.
  std::vector<TokenCertificate> certificateObjects(CK_SESSION_HANDLE session) const;

 private:
  std::unique_ptr<TokenDir> dir_;
};

// Call counts and arguments of the PKCS#11 functions a token login uses,
// recorded by a function list that forwards to the real module. A function
// can be made to fail instead. One recorder at a time.
class RecordingModule {
 public:
  explicit RecordingModule(CK_FUNCTION_LIST_PTR real);
  ~RecordingModule();
  RecordingModule(const RecordingModule&) = delete;
  RecordingModule& operator=(const RecordingModule&) = delete;

  CK_FUNCTION_LIST_PTR list() { return &list_; }

  // Calls by function name ("C_Login", ...).
  int calls(const std::string& function) const;
  int totalCalls() const;
  // The given function returns rv instead of calling the module.
  void failWith(const std::string& function, CK_RV rv) { failures_[function] = rv; }

  // Arguments of the last calls.
  CK_ULONG lastFindMaxCount = 0;
  bool lastLoginPinWasNull = false;
  CK_ULONG lastLoginPinLength = 0;
  CK_USER_TYPE lastLoginUserType = 0;

  // Used by the forwarding functions.
  CK_FUNCTION_LIST_PTR real() const { return real_; }
  bool enter(const std::string& function, CK_RV* failure);

 private:
  CK_FUNCTION_LIST_PTR real_;
  CK_FUNCTION_LIST list_;
  std::map<std::string, int> calls_;
  std::map<std::string, CK_RV> failures_;
};

}  // namespace zavivede::testing
