#pragma once

#include <string>

#include "base/console.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/secret.h"

// The business system's credentials. The browser never holds them: they are
// read from the environment at every use, never kept, and marked as secrets of
// the request (`secrets`, its scope) the moment they are read, so no line it
// writes can show them.
namespace zavivede::business {

// The value of the store endpoints' Authorization header, "Basic " and the
// Base64 of KX_SH_APP "@" KX_SH_ID ":" KX_SH_KEY, the values as they stand.
// Fails with "Environment variable <name> not set" when one of them is
// absent, empty or blank.
Result<Secret> getEnvShAuth(const Environment& env, console::Output& secrets);

// The REST API's bearer token from KX_API_BEARER: trimmed, and without a
// leading "Bearer " when the variable holds a whole header value. Fails with
// "Chave de api não encontrada" when there is none; the pages abandon their
// request then, before any call that would carry it goes out.
Result<Secret> getKXApiToken(const Environment& env, console::Output& secrets);

}  // namespace zavivede::business
