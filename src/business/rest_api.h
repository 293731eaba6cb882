#pragma once

#include <string>
#include <string_view>

#include "http/client/http_client.h"

// What every call to the business system's REST API shares.
namespace zavivede::business {

// Why a REST call cannot be made when neither KX_SH_APP_FULL nor KX_SH_APP
// gives a base URL.
inline constexpr std::string_view kNoBaseUrl = "Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL";

// A JSON call of the REST API: "Content-Type" and "Accept" JSON and the
// bearer token, nothing else of ours. Whatever of a reply arrives is used.
http::HttpRequest jsonApiRequest(std::string method, std::string url, std::string_view token, std::string body = {});

}  // namespace zavivede::business
