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
  platform::IdentityIndex index(store);
  return listCertificates(index, out);
}

Certificates listCertificates(platform::IdentityIndex& index, const console::Output& out) {
  Certificates list;
  auto snapshot = index.current();
  if (!snapshot) return list;
  list.reserve((*snapshot)->identities.size());
  // The common names in one write: hundreds of lines cost one system call.
  std::vector<std::string> names;
  names.reserve((*snapshot)->identities.size());
  for (const auto& identity : (*snapshot)->identities) {
    Certificate record;
    record.CN = identity->commonName();
    record.X509 = identity->pem();
    record.Alias = identity->alias();
    placeRecord(record, identity->identity().place());
    names.push_back(record.CN);
    list.push_back(std::move(record));
  }
  out.lines(names);
  return list;
}

}  // namespace zavivede::signing
