#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "business/business_system.h"

namespace zavivede::business {

// Uploads a customer's picture to the business system's file store with the
// API token the registration read, and returns the new file's id as decimal
// text. The picture comes as the browser's Base64, already found sound by
// the caller; it is decoded straight into a temporary file that stays
// behind, the text is let go, and the form is sent with the file's bytes
// read from it as the upload goes, so that the picture is held in memory as
// text only, and only until it is in its file. A file store that cannot be
// reached fails the upload ("erro ao fazer request " and the transport
// error) like any other failure.
Result<std::string> sendImageToSystem(BusinessSystem& system, std::string_view apiToken, std::string base64);

// The file store's answer to an upload: the new file's id as decimal text,
// said on a line through `out`. Fails with "<status> - <body>" when its
// status is not 201, and with the reader's message when the body is not the
// image's record.
Result<std::string> readUploadAnswer(const http::HttpReply& reply, const console::Output& out);

}  // namespace zavivede::business
