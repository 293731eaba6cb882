/*
 * Sets the HTTP client's loopback owner lookup to one shared kernel lookup object, which copies of
 * the options keep alive and reuse.
 */
#include "runtime/service_client.h"

#include <memory>

#include "platform/socket_owner.h"

namespace zavivede {

http::HttpClient::Options serviceClientOptions(http::HttpClient::Options options) {
  options.localServer = [kernel = std::make_shared<platform::SocketOwners>()](const http::ConnectionEnds& ends) {
    return kernel->serverOwner({ends.serverAddress, ends.serverPort}, {ends.clientAddress, ends.clientPort});
  };
  return options;
}

}  // namespace zavivede
