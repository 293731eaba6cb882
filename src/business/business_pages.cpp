#include "business/business_pages.h"

#include "business/price_tables.h"
#include "business/purchase_relay.h"
#include "http/request_abort.h"
#include "http/sniff.h"

namespace zavivede::business {
namespace {

// A body passed on as it came, typed by its leading bytes as an untyped
// reply is.
void writeUntyped(http::ReplyWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", http::sniffContentType(body));
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

void listTables(const Context& context, http::ReplyWriter& w, http::Request&, const http::Params& p) {
  writeUntyped(w, 200, getTabelasDePreco(context, p.get("cpfCnpj")));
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
