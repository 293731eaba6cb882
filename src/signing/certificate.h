#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavivede::signing {

// A certificate as exchanged with the remote signing service. The alias, the
// lowercase hex SHA-256 of the DER encoding, is its identity.
struct Certificate {
  std::string CN;
  std::string X509;  // one PEM block, lines of 64, every line ending in "\n"
  std::string Alias;
  int64_t Slot = 0;
  bool RequirePassword = false;
};

using Certificates = std::vector<Certificate>;

}  // namespace zavivede::signing
