#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "kit/test_certs.h"

// A real NSS database, as the browsers of a Linux desktop keep it, built in a
// chosen HOME ($HOME/.pki/nssdb) with certutil and pk12util.
// Identities are self-signed certificates made with OpenSSL; their key and
// certificate files stay next to the database so tests can check signatures.
namespace zavivede::testing {

struct NssTestIdentity {
  std::string cn;
  TestKeyType keyType = TestKeyType::Rsa2048;
  std::string nickname;
  TestCertificate certificate;            // DER, PEM, key, alias
  std::filesystem::path certificateFile;  // PEM
  std::filesystem::path keyFile;          // PEM, unencrypted (empty when not imported with a key)
  bool hasKey = true;
};

class NssTestStore {
 public:
  // Creates the empty database in home/.pki/nssdb, without a password unless
  // one is given.
  explicit NssTestStore(std::filesystem::path home, std::string databasePassword = "");

  // Imports a new key and its self-signed certificate (RSA-2048 or P-256).
  const NssTestIdentity& addIdentity(std::string_view cn, TestKeyType type = TestKeyType::Rsa2048);
  const NssTestIdentity& addIdentity(const std::vector<SubjectEntry>& subject, TestKeyType type);
  // Imports a certificate without its key: present in the database, but not an identity.
  const NssTestIdentity& addCertificateOnly(std::string_view cn, TestKeyType type = TestKeyType::Rsa2048);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path databaseDir() const { return home_ / ".pki" / "nssdb"; }
  // Everything imported, in the order of import; references stay valid.
  const std::deque<NssTestIdentity>& entries() const { return entries_; }

 private:
  NssTestIdentity& prepare(const std::vector<SubjectEntry>& subject, TestKeyType type);

  std::filesystem::path home_;
  std::filesystem::path files_;
  std::vector<std::string> passwordArgs_;  // how the tools unlock the database
  std::deque<NssTestIdentity> entries_;  // references handed out stay valid
};

// Runs a tool found on PATH with the arguments, and `env` ("NAME=value")
// beside PATH; throws with its output when it fails.
void runTool(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace zavivede::testing
