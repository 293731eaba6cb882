#pragma once

#include <cstddef>
#include <string_view>

#include "http/origin.h"

// What the user is told of what was done in their name for a web site: each
// transaction signed, each token login. So a site can never use the user's
// key without the user seeing it.
namespace zavivede {

class UserNotices {
 public:
  virtual ~UserNotices() = default;
  // A transaction of `documents` documents signed for the site with the
  // certificate of that common name, and returned to the signing service.
  virtual void signedFor(const http::Origin& site, std::string_view certificate, size_t documents) = 0;
  // The user's token logged in for the site, for that certificate.
  virtual void loggedInFor(const http::Origin& site, std::string_view certificate) = 0;
};

}  // namespace zavivede
