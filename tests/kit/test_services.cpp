/*
 * Owns the client, token lists, store and index that a test's context borrows as raw pointers, so
 * it must outlive that context. lendTo fills the gaps and makes sure that index and store belong
 * together.
 */
#include "kit/test_services.h"

#include "platform/identity/memory_identity_store.h"
#include "runtime/service_client.h"

namespace zavivede::testing {

TestServices::TestServices()
    : http_(std::make_unique<http::HttpClient>(serviceClientOptions())),
      store_(std::make_unique<platform::MemoryIdentityStore>()) {}

void TestServices::lendTo(Context& context) {
  if (!context.http) context.http = http_.get();
  if (!context.tokens) context.tokens = &tokens_;
  if (!context.identities) context.identities = store_.get();
  if (!context.index || &context.index->store() != context.identities) {
    index_ = std::make_unique<platform::IdentityIndex>(*context.identities);
    context.index = index_.get();
  }
}

Context TestServices::context() {
  Context context;
  lendTo(context);
  return context;
}

void TestServices::renewClient(Context& context) {
  // Compared before the old client is replaced: afterwards http_ holds another address and the
  // loan could not be recognised.
  bool borrowed = context.http == http_.get();
  http_ = std::make_unique<http::HttpClient>(serviceClientOptions());
  if (borrowed) context.http = http_.get();
}

}  // namespace zavivede::testing
