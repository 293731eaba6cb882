#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kit/modules/softhsm.h"
#include "kit/nss_store.h"
#include "kit/test_certs.h"

// A token as a user sets one up: a SoftHSM2 token of its own (its
// configuration and token folder in a folder of the fixture, SOFTHSM2_CONF
// pointing there), its module registered in the user's NSS database with
// modutil, identities imported onto it with pk12util. The test process itself
// loads no module: whoever opens the database does.
namespace zavivede::testing {

inline constexpr std::string_view kRegisteredTokenPin = "318604";

struct TokenIdentityFiles {
  std::string cn;
  TestCertificate certificate;
  std::string nickname;  // on the token, as pk12util named it
};

class RegisteredToken {
 public:
  // Makes the token `label` in `dir` and registers `library` (SoftHSM2 or a
  // module in front of it) in the store's database under `moduleName`.
  RegisteredToken(const NssTestStore& store, std::filesystem::path dir, std::string label,
                  std::string library = std::string(kSoftHsmLibrary), std::string moduleName = "SoftHSM");

  // A new key and self-signed certificate, imported onto the token.
  const TokenIdentityFiles& addIdentity(std::string_view cn, TestKeyType type);

  // The same through another database where the token's module is
  // registered too (registerIn): the user's database files stay as they
  // are, as when another program writes onto the card the user keeps in.
  const TokenIdentityFiles& addIdentityThrough(const NssTestStore& other, std::string_view cn, TestKeyType type);
  // Deletes an identity's certificate object from the token through
  // another database; its key stays, so it is no longer an identity.
  void deleteCertificateThrough(const NssTestStore& other, const TokenIdentityFiles& identity);
  // Registers the token's module in another database.
  void registerIn(const NssTestStore& other) const;

  // SOFTHSM2_CONF for whoever opens the token, as "SOFTHSM2_CONF=...".
  std::string environmentEntry() const { return "SOFTHSM2_CONF=" + conf_.string(); }
  const std::filesystem::path& conf() const { return conf_; }
  const std::string& label() const { return label_; }
  const std::filesystem::path& tokenDir() const { return tokens_; }

 private:
  const TokenIdentityFiles& importThrough(const std::filesystem::path& databaseDir, std::string_view cn,
                                          TestKeyType type);

  std::filesystem::path databaseDir_;
  std::string library_, moduleName_;
  std::filesystem::path dir_;
  std::filesystem::path conf_;
  std::filesystem::path tokens_;
  std::string label_;
  std::deque<TokenIdentityFiles> identities_;
};

// Registers a module in the store's database as `modutil -add` does.
void registerModule(const NssTestStore& store, const std::string& name, const std::string& library,
                    const std::vector<std::string>& env = {});

// The database's files (cert9.db, key4.db, pkcs11.txt) with their bytes and
// modification times, to show nobody wrote them.
struct DatabaseFiles {
  std::vector<std::string> bytes;
  std::vector<std::filesystem::file_time_type> times;
  bool operator==(const DatabaseFiles&) const = default;
};
DatabaseFiles databaseFiles(const std::filesystem::path& databaseDir);

// The name of a test case of a module's fault ("crash-listing"): GoogleTest
// allows no dash in it.
inline std::string faultCaseName(std::string_view fault) {
  std::string name;
  for (char c : fault) {
    if (c != '-') name += c;
  }
  return name;
}

}  // namespace zavivede::testing
