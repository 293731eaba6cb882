#include "platform/pkcs11/pkcs11_error.h"

#include <fmt/format.h>

namespace zavivede::platform {

std::string pkcs11ErrorText(CK_RV rv) {
  if (auto name = pkcs11ReturnName(rv); !name.empty()) return fmt::format("{:#x} {}", rv, name);
  if (rv > CKR_VENDOR_DEFINED) return fmt::format("{:#x} CKR_VENDOR_DEFINED+{:#x}", rv, rv - CKR_VENDOR_DEFINED);
  return fmt::format("{:#x} unknown", rv);
}

}  // namespace zavivede::platform
