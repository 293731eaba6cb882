#include "business/business_pages.h"

#include "business/customer_records.h"
#include "business/customer_registration.h"
#include "business/price_tables.h"
#include "business/purchase_relay.h"
#include "http/reply.h"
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

// The body of a registration, bounded: a customer record with a picture of
// 24 MiB at most, in Base64, fits.
Result<std::string> readRegistrationBody(http::Request& r) {
  auto body = r.readBody(kRegistrationBodyLimit);
  if (!body) return std::unexpected(body.error().prefixed("http: "));
  return body;
}

}  // namespace

void listTables(const Context& context, http::ReplyWriter& w, http::Request&, const http::Params& p) {
  auto tables = getTabelasDePreco(context, p.get("cpfCnpj"));
  if (!tables) http::abortRequest(tables.error().message);
  writeUntyped(w, 200, *tables);
}

void sendCostumer(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  auto body = readRegistrationBody(r);
  if (!body) {
    // The rest of the body is never read, so the connection cannot serve
    // another request.
    w.header().set("Connection", "close");
    return writeText(w, 400, body.error().message);
  }
  auto payload = readPayload(*body);
  if (!payload) return writeText(w, 400, payload.error().message);
  body->clear();
  body->shrink_to_fit();
  auto created = addCostumer(context, std::move(*payload));
  if (!created) {
    const RegistrationFailure& failure = created.error();
    if (failure.handling == RegistrationFailure::Abandon) http::abortRequest(failure.error.message);
    return writeText(w, 400, failure.error.message);
  }
  writeUntyped(w, 200, *created);
}

void requestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  auto answer = relayCheckout(context, r);
  if (!answer) http::abortRequest(answer.error().message);
  writeText(w, 200, *answer);
}

void checkRequestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r,
                                 const http::Params&) {
  setCorsHeaders(w);
  auto answer = relayOrderDetail(context, r.rawQuery);
  if (!answer) http::abortRequest(answer.error().message);
  writeText(w, 200, *answer);
}

}  // namespace zavivede::business
