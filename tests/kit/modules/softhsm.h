#pragma once

// SoftHSM2's PKCS#11 module, the token behind every token of the tests: the
// fixtures load it, modutil registers it, and the tests' own modules pass
// through to it.
namespace zavivede::testing {

inline constexpr char kSoftHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

}  // namespace zavivede::testing
