#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// PKCS#11 tokens reached through this process's NSS, as a browser reaches a
// smart card. NSS and p11-kit's pkcs11.h cannot share a file, so nothing of
// either shows here.
namespace zavivede::testing {

// The tests' own module (tests/kit/modules/token_shim.cpp): SoftHSM2 behind it,
// with a session limit of the test's choosing and a count of the signatures
// being made at once, from zero for every instance. Controls act on the
// module that NSS loads from the same file.
class TokenShim {
 public:
  TokenShim();
  ~TokenShim();
  TokenShim(const TokenShim&) = delete;
  TokenShim& operator=(const TokenShim&) = delete;

  static std::string path();

  // At most this many open sessions (0: as many as SoftHSM2 allows); a token
  // with 1 also tells so in its token information.
  void limitSessions(unsigned long limit);
  // Every token reads as pulled out of its reader (true), or back in.
  void removeTokens(bool removed);
  size_t mostSignaturesAtOnce() const;
  size_t signatures() const;

 private:
  void* library_;
};

// A PKCS#11 module loaded into this process's NSS, which must be open (a
// store has listed its identities), with one of its tokens logged in by its
// user PIN. Unloaded when the owner goes away.
class NssTokenModule {
 public:
  NssTokenModule(const std::string& libraryPath, std::string_view tokenLabel, std::string_view pin);
  ~NssTokenModule();
  NssTokenModule(const NssTokenModule&) = delete;
  NssTokenModule& operator=(const NssTokenModule&) = delete;

 private:
  void* module_;  // SECMODModule
};

}  // namespace zavivede::testing
