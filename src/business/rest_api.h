#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/client/http_client.h"

// What every call to the business system's REST API shares.
namespace zavivede::business {

// Why a REST call cannot be made when neither KX_SH_APP_FULL nor KX_SH_APP
// gives a base URL.
inline constexpr std::string_view kNoBaseUrl = "Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL";

// The most a reply read whole may hold before its call fails, by what the
// business system sends: a unit lookup or a created customer is one unit's
// record, a few KB; an upload is answered with the image's record. Replies
// relayed to the page as they came (the store's, the price tables) keep the
// client's own bound.
inline constexpr uint64_t kUnitReplyBound = 4 << 20;
inline constexpr uint64_t kImageReplyBound = 1 << 20;

// A JSON call of the REST API: "Content-Type" and "Accept" JSON and the
// bearer token, nothing else of ours. Whatever of a reply arrives is used.
http::HttpRequest jsonApiRequest(std::string method, std::string url, std::string_view token, std::string body = {});

}  // namespace zavivede::business
