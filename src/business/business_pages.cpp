#include "business/business_pages.h"

#include "http/request_abort.h"

namespace zavivede::business {

void listTables(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("listTables is not available in this version");
}

void sendCostumer(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("sendCostumer is not available in this version");
}

void requestCertificatePage(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("requestCertificatePage is not available in this version");
}

void checkRequestCertificatePage(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("checkRequestCertificatePage is not available in this version");
}

}  // namespace zavivede::business
