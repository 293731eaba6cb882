#include "issuance/issuance_pages.h"

#include "http/request_abort.h"

namespace zavivede::issuance {

void issueCertificatePage(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("issueCertificatePage is not available in this version");
}

}  // namespace zavivede::issuance
