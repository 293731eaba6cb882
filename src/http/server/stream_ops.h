#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "http/server/http_types.h"

namespace zavivede::http {

// What a worker waits for on a lent stream.
enum class StreamWait { Read, Write };

// What a connection does with its stream besides reading and writing it:
// learn its two ends, shut it, cut the read in progress, see whether the
// peer has left, bound a worker's waits on the peer, and the clock its
// connection's timer keeps. The server's streams are TCP sockets; a stream
// of another kind (an in-memory one, to drive the same connection logic
// without the kernel or the time of day) brings its own specialisation.
template <typename Stream>
struct StreamOps;

template <>
struct StreamOps<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;
  // A socket's connection waits in real time: a stalled read, the page
  // looked for, the lingering.
  using Timer = boost::asio::steady_timer;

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
  // ServerShutdown::InFlight).
  static int handle(Socket& socket) { return socket.native_handle(); }
  // Non-blocking while a worker holds the socket, so that a read or write
  // that cannot go on returns would_block and the worker waits in
  // waitReady, which bounds it; blocking again once given back.
  static void setNonBlocking(Socket& socket, bool on);
  // Waits until the socket can be read or written, for at most `limit`;
  // false when the peer made no progress for all of it. A socket that failed
  // or was shut counts as ready: the next call on it says why.
  static bool waitReady(Socket& socket, StreamWait wait, std::chrono::milliseconds limit);
};

}  // namespace zavivede::http
