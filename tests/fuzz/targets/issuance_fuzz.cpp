// What the registration authority and the browser hand the issuance: the P7B
// with the issued chain, the armoured certificate request, the term digest
// and its signature, and the protected key file. None of it may crash.
#include <string>
#include <string_view>

#include "base/codecs.h"
#include "fuzz_target.h"
#include "issuance/key_material.h"
#include "issuance/pfx.h"
#include "issuance/bytes.h"

namespace {

using namespace zavivede::issuance;

std::string armour(std::string_view label, std::string_view der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + zavivede::toBase64(der) + "\n-----END " + std::string(label) +
         "-----\n";
}

}  // namespace

ZV_FUZZ_TARGET(issuance) {
  if (size == 0) return;
  const uint8_t choice = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (choice % 5) {
    case 0:  // a P7B as text
      (void)readP7bCertificates(input);
      break;
    case 1:  // DER inside a well-formed armour, to reach the PKCS#7 reader
      (void)readP7bCertificates(armour("PKCS7", input));
      break;
    case 2: {  // signature, digest and CSR, split at NULs
      size_t a = input.find('\0');
      size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
      if (b == std::string_view::npos) return;
      (void)verificarTermoAssinado(input.substr(0, a), input.substr(a + 1, b - a - 1), input.substr(b + 1));
      break;
    }
    case 3: {  // a DER CSR in its armour with a fuzzed signature and digest
      size_t a = input.find('\0');
      if (a == std::string_view::npos) return;
      std::string csr = armour("CERTIFICATE REQUEST", input.substr(a + 1));
      (void)verificarTermoAssinado(armour("PKCS1", input.substr(0, a)), std::string(64, 'a'), csr);
      break;
    }
    case 4: {  // the protected key file
      auto opened = openWithPassword(asBytes(input), "fuzz-password");
      if (opened) (void)fromPkcs1Der(*opened);
      (void)fromPkcs1Der(asBytes(input));
      (void)termBlockFromHex(input);
      break;
    }
  }
}
