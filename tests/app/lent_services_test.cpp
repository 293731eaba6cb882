// Every shared service a handler reaches has one owner that lends it through
// the context: nothing falls back to a process-wide one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/server.h"
#include "platform/identity/memory_identity_store.h"
#include "runtime/context.h"
#include "kit/test_services.h"

namespace zv = zavivede;
namespace zt = zavivede::testing;

namespace {

TEST(LentServices, AContextNobodyLentAnythingNamesWhatItLacksAndHandsOutNothing) {
  zv::Context bare;
  EXPECT_EQ(bare.servicesMissing(), "http client, identity store, identity index, token lists");
  EXPECT_THROW(bare.httpClient(), std::logic_error);
  EXPECT_THROW(bare.identityStore(), std::logic_error);
  EXPECT_THROW(bare.identityIndex(), std::logic_error);
  EXPECT_THROW(bare.tokenLists(), std::logic_error);

  zt::TestServices services;
  zv::Context lent = services.context();
  EXPECT_EQ(lent.servicesMissing(), "");
  EXPECT_EQ(&lent.httpClient(), &services.http());
  EXPECT_EQ(&lent.tokenLists(), &services.tokens());
  EXPECT_EQ(&lent.identityIndex().store(), &lent.identityStore());
}

TEST(LentServices, TheApiIsNotServedOverAContextThatLacksAService) {
  zt::TestServices services;
  zv::Context context = services.context();
  context.fixedEnvironment = zv::Environment({"KX_VIRODI_API_PORT=0"});
  context.tokens = nullptr;
  zv::ApiServer api(context, std::chrono::milliseconds(0));
  try {
    (void)api.serve();
    ADD_FAILURE() << "served without token lists";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "the API is served over a context that lends no token lists");
  }
}

TEST(LentServices, AStoreTheTestSetStaysAndGetsAnIndexOfItsOwn) {
  zt::TestServices services;
  zv::platform::MemoryIdentityStore mine, other;
  zv::Context context;
  context.identities = &mine;
  services.lendTo(context);
  EXPECT_EQ(context.identities, &mine);
  EXPECT_EQ(&context.identityIndex().store(), &mine);

  // An index over another store than the context's would list the wrong
  // identities: lending again follows the store.
  context.identities = &other;
  services.lendTo(context);
  EXPECT_EQ(&context.identityIndex().store(), &other);

  // A client the test lent stays; a renewed one replaces only the kit's own.
  zv::http::HttpClient own;
  context.http = &own;
  services.renewClient(context);
  EXPECT_EQ(context.http, &own);
  zv::Context borrowing = services.context();
  zv::http::HttpClient* before = borrowing.http;
  services.renewClient(borrowing);
  EXPECT_EQ(borrowing.http, &services.http());
  EXPECT_NE(borrowing.http, before);
}

}  // namespace
