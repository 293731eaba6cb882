#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "http/server/reply.h"

// What the browser reads in the answer to POST /issue-certificate: the
// envelope's message for a step's code, the detail a known refusal is told
// in, and the produced file as data.
namespace zavivede::issuance {

// The message for a step's code; "Error when issue certificate" for a code
// without one of its own (0, 98, 99).
std::string_view messageFor(int64_t code);

// A step that succeeded: its code, that code's message and its text.
http::Response stepAnswer(int64_t code, std::string text);

// A step that failed (sent with 400). Known refusals of the service are told
// in the browser's words ("Incorrect username and/or password [n]"), any
// other error as it is.
http::Response issueFailed(const std::string& error);

// A body that is not readable as the client's input (sent with 400).
http::Response unreadableRequest(const Error& error);

// Sets the answer's data to the Base64 of a work file, read through the
// storage: only a regular file directly in the folder is read, and never a
// key. Left empty when it cannot be read; the log says why.
void attachWorkFile(http::Response& answer, const std::string& storagePath, std::string_view file,
                    const console::Output& out);

}  // namespace zavivede::issuance
