#include "base/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zavivede {
namespace {

TEST(OpensslError, TakesTheRootCauseAndEmptiesTheQueue) {
  ERR_clear_error();
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* cursor = garbage;
  EXPECT_EQ(d2i_X509(nullptr, &cursor, sizeof garbage), nullptr);
  ASSERT_NE(ERR_peek_error(), 0u);
  const char* reason = ERR_reason_error_string(ERR_peek_error());
  ASSERT_NE(reason, nullptr);

  EXPECT_EQ(takeOpensslError(), reason);
  EXPECT_EQ(ERR_peek_error(), 0u) << "a stale entry would be blamed for the next failure";
}

TEST(OpensslError, AnEmptyQueueGivesTheFallback) {
  ERR_clear_error();
  EXPECT_EQ(takeOpensslError(), "unknown OpenSSL error");
  EXPECT_EQ(takeOpensslError("no random bytes"), "no random bytes");
}

}  // namespace
}  // namespace zavivede
