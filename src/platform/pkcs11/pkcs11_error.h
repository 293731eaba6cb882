#pragma once

#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

namespace zavivede::platform {

// The CKR_ name of a PKCS#11 return value, or empty text when the header we
// build with does not define it. The table is generated from that header.
std::string_view pkcs11ReturnName(CK_RV rv);

// A return value as it goes into the log: lowercase hex with "0x", a blank and
// its name, e.g. "0xa0 CKR_PIN_INCORRECT". Vendor codes read
// "0x80000012 CKR_VENDOR_DEFINED+0x12"; values without a name "0x1234 unknown".
std::string pkcs11ErrorText(CK_RV rv);

}  // namespace zavivede::platform
