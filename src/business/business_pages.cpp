#include "business/business_pages.h"

#include "business/purchase_relay.h"
#include "http/request_abort.h"

namespace zavivede::business {

void listTables(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("listTables is not available in this version");
}

void sendCostumer(const Context&, http::ReplyWriter&, http::Request&, const http::Params&) {
  abortRequest("sendCostumer is not available in this version");
}

void requestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  relayCheckout(context, w, r);
}

void checkRequestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r,
                                 const http::Params&) {
  relayOrderDetail(context, w, r);
}

}  // namespace zavivede::business
