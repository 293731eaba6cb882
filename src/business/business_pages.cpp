#include "business/business_pages.h"

#include "business/answer_relay.h"
#include "business/customer_records.h"
#include "business/customer_registration.h"
#include "business/price_tables.h"
#include "business/purchase_relay.h"
#include "http/server/reply.h"
#include "http/request_scope.h"
#include "http/server/sniff.h"

namespace zavivede::business {
namespace {

// A body passed on as it came, typed by its leading bytes as an untyped
// reply is.
http::Outcome writeUntyped(http::ReplyWriter& w, int status, std::string_view body,
                           std::source_location where = std::source_location::current()) {
  w.header().set("Content-Type", http::sniffContentType(body));
  w.writeHeader(status);
  return http::written(w.write(body), where);
}

// The body of a registration, bounded: a customer record with a picture of
// 24 MiB at most, in Base64, fits.
Result<std::string> readRegistrationBody(http::Request& r) {
  auto body = r.readBody(kRegistrationBodyLimit);
  if (!body) return std::unexpected(body.error().prefixed("http: "));
  return body;
}

}  // namespace

http::Outcome listTables(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  BusinessSystem system(context, r.scope());
  AnswerRelay relay(w, AnswerRelay::Form::Untyped);
  return relay.finish(getTabelasDePreco(system, p.get("cpfCnpj"), relay.stream()));
}

http::Outcome sendCostumer(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  auto body = readRegistrationBody(r);
  if (!body) {
    // The rest of the body is never read, so the connection cannot serve
    // another request.
    w.header().set("Connection", "close");
    return writeText(w, 400, body.error().message);
  }
  auto payload = readPayloadReleasing(std::move(*body));
  if (!payload) return writeText(w, 400, payload.error().message);
  BusinessSystem system(context, r.scope());
  if (auto checked = checkRegistration(system, *payload); !checked) return writeText(w, 400, checked.error().message);
  // No call may go out without the API token: the request is abandoned.
  // Read once, before the first call that carries it; every call of this
  // registration carries the same.
  auto token = system.apiToken();
  if (!token) return http::abandon(token.error().message);
  auto created = addCostumer(system, token->view(), std::move(*payload));
  if (!created) return writeText(w, 400, created.error().message);
  return writeUntyped(w, 200, *created);
}

http::Outcome requestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  BusinessSystem system(context, r.scope());
  AnswerRelay relay(w, AnswerRelay::Form::Text);
  return relay.finish(relayCheckout(system, r, relay.stream()));
}

http::Outcome checkRequestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r,
                                 const http::Params&) {
  setCorsHeaders(w);
  BusinessSystem system(context, r.scope());
  auto answer = relayOrderDetail(system, r.rawQuery);
  if (!answer) return http::abandon(answer.error().message);
  return writeText(w, 200, *answer);
}

}  // namespace zavivede::business
