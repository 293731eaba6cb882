#pragma once

#include <memory>

#include "http/client/http_client.h"
#include "platform/identity/identity_index.h"
#include "platform/identity/identity_store.h"
#include "runtime/context.h"
#include "signing/token_login.h"

namespace zavivede::testing {

// The services the agent lends its handlers, made for a test over its own
// fakes: a client of its own (asking the kernel who serves a loopback
// connection, as the agent's does), the test's store (an empty one unless it
// lends its own), the index over that store and empty token lists. Declared
// before the context that borrows them, so they outlive it.
class TestServices {
 public:
  TestServices();
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  // Lends `context` what it does not lend yet: a store the test set stays,
  // and gets an index over it (a fresh one when the context's index is over
  // another store).
  void lendTo(Context& context);

  // A context over the process environment lent all of them.
  Context context();

  // A fresh client in place of this one's, so that no pooled connection of an
  // earlier use is reused; lent to `context` when it borrowed the old one.
  void renewClient(Context& context);

  http::HttpClient& http() { return *http_; }
  signing::TokenLists& tokens() { return tokens_; }

 private:
  std::unique_ptr<http::HttpClient> http_;
  signing::TokenLists tokens_;
  std::unique_ptr<platform::IdentityStore> store_;
  std::unique_ptr<platform::IdentityIndex> index_;
};

}  // namespace zavivede::testing
