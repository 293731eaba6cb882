#include "signing/inventory.h"

#include "base/console.h"

namespace zavivede::signing {

Result<Certificate> certificateRecord(std::span<const uint8_t> der) {
  auto name = certificateCommonName(der);
  if (!name) return std::unexpected(name.error());
  Certificate record;
  record.CN = std::move(*name);
  record.X509 = pemCertificate(der);
  record.Alias = certificateAlias(der);
  record.Slot = 0;
  record.RequirePassword = false;
  return record;
}

void placeRecord(Certificate& record, const platform::TokenPlace& place) {
  if (!place.onToken) return;
  record.Slot = place.slot;
  record.RequirePassword = place.needsLogin;
}

Certificates listCertificates(platform::IdentityStore& store, const console::Output& out) {
  Certificates list;
  auto identities = store.identities();
  if (!identities) return list;
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    if (!der) continue;
    auto record = certificateRecord(*der);
    if (!record) continue;
    placeRecord(*record, identity->place());
    out.line(record->CN);
    list.push_back(std::move(*record));
  }
  return list;
}

}  // namespace zavivede::signing
