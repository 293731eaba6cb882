#include <gtest/gtest.h>

#include "platform/pkcs11/pkcs11_error.h"

using zavivede::platform::pkcs11ErrorText;
using zavivede::platform::pkcs11ReturnName;

namespace {

TEST(Pkcs11ErrorText, HexValueThenName) {
  struct Case {
    CK_RV rv;
    const char* text;
  };
  for (const Case& c : {
           Case{CKR_OK, "0x0 CKR_OK"},
           Case{CKR_PIN_INCORRECT, "0xa0 CKR_PIN_INCORRECT"},
           Case{CKR_SESSION_HANDLE_INVALID, "0xb3 CKR_SESSION_HANDLE_INVALID"},
           Case{CKR_UNWRAPPING_KEY_HANDLE_INVALID, "0xf0 CKR_UNWRAPPING_KEY_HANDLE_INVALID"},  // a tab in the header
           Case{CKR_FUNCTION_REJECTED, "0x200 CKR_FUNCTION_REJECTED"},
           Case{CKR_VENDOR_DEFINED, "0x80000000 CKR_VENDOR_DEFINED"},
           Case{CKR_VENDOR_DEFINED + 0x12, "0x80000012 CKR_VENDOR_DEFINED+0x12"},
           Case{0x4, "0x4 unknown"},
           Case{0x201, "0x201 unknown"},
       }) {
    EXPECT_EQ(pkcs11ErrorText(c.rv), c.text);
  }
}

TEST(Pkcs11ErrorText, NamesAreFoundByValue) {
  // A sample across the whole table, both ends included.
  EXPECT_EQ(pkcs11ReturnName(CKR_CANCEL), "CKR_CANCEL");
  EXPECT_EQ(pkcs11ReturnName(CKR_ACTION_PROHIBITED), "CKR_ACTION_PROHIBITED");
  EXPECT_EQ(pkcs11ReturnName(CKR_USER_ALREADY_LOGGED_IN), "CKR_USER_ALREADY_LOGGED_IN");
  EXPECT_EQ(pkcs11ReturnName(CKR_PUBLIC_KEY_INVALID), "CKR_PUBLIC_KEY_INVALID");
  EXPECT_EQ(pkcs11ReturnName(CKR_VENDOR_DEFINED + 1), "");
}

}  // namespace
