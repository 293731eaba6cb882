#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "http/server/http_types.h"

namespace zavivede::http {

// What a connection does with its stream besides reading and writing it:
// learn its two ends, shut it, cut the read in progress, and see whether the
// peer has left. The server's streams are TCP sockets; a stream of another
// kind (an in-memory one, to drive the same connection logic without the
// kernel) brings its own specialisation.
template <typename Stream>
struct StreamOps;

template <>
struct StreamOps<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;

  // The peer's end and ours; unset when the socket cannot say (it broke).
  static std::optional<Endpoint> remote(Socket& socket);
  static std::optional<Endpoint> local(Socket& socket);
  // No more is sent; what comes can still be read.
  static void shutdownSend(Socket& socket);
  // Shut both ways and closed: the peer sees the end of the connection.
  static void close(Socket& socket);
  // The read in progress ends with operation_aborted.
  static void cancel(Socket& socket);
  // Whether the peer has closed its side or the connection broke; looks
  // without waiting and reads nothing. Bytes the peer sent ahead (its next
  // request) are no sign of leaving.
  static bool peerLeft(Socket& socket);
  // What the server's end shuts under a handler still running (see
  // ServerEnding::InFlight).
  static int handle(Socket& socket) { return socket.native_handle(); }
};

}  // namespace zavivede::http
