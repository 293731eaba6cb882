#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_scope.h"

// What the connection reads of a request head, and how it names what went
// wrong with one.
namespace zavivede::http {

using RequestHead = boost::beast::http::request<boost::beast::http::buffer_body>;

// The transfer codings of a request in order, over all its
// Transfer-Encoding fields; unset when it has none.
std::optional<std::vector<std::string>> transferCodings(const RequestHead& m);

// The frame's refusal of a request's transfer codings; 0 when its body can be
// read: chunked alone.
int refuseCodings(const std::vector<std::string>& codings);

size_t fieldCount(const RequestHead& m, boost::beast::http::field name);

// A protocol error or a limit passed, as opposed to a connection that failed.
bool isBadInput(const boost::system::error_code& ec);

// Written for the request, so with its secrets masked.
void logAbandoned(const RequestScope& scope, std::string_view reason, std::string_view trace);

// Where a handler abandoned its request, for the log line.
std::string placeOf(const std::source_location& where);

}  // namespace zavivede::http
