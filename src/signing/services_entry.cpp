#include "core/services.h"
#include "signing/signing_pages.h"

extern "C" const zavivede::Services* zavivede_services_v1() {
  static const zavivede::Services services{
      zavivede::signing::listCertificatesPage,
      zavivede::signing::oauthTokenPage,
      zavivede::signing::runSyncTransactionPage,
  };
  return &services;
}
