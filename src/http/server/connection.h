#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

namespace zavivede {
class WorkerPool;
}  // namespace zavivede

namespace zavivede::http {

class BodyBudget;
class IoMemoryTrim;
class Router;
class ServerShutdown;

// Serves the requests of one accepted connection, one after the other. The
// bodies it holds in memory take from `bodies`, shared by all connections;
// `shutdown` tells it when the server drains and when it cuts what still runs,
// and holds the scope of each request while the request is served. A head
// or a held body that makes no progress for `stall` is answered 408, and a
// worker's read of a streamed body or write of a reply that makes none for
// as long fails, which ends its request; what the I/O side frees is noted
// in `freed`.
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     std::shared_ptr<WorkerPool> workers, std::shared_ptr<BodyBudget> bodies,
                     std::shared_ptr<ServerShutdown> shutdown, std::shared_ptr<IoMemoryTrim> freed,
                     std::chrono::milliseconds stall);

}  // namespace zavivede::http
