#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace zavivede {
class WorkerPool;
}  // namespace zavivede

namespace zavivede::http {

class BodyBudget;
class Router;
class ServerEnding;

// Serves the requests of one accepted connection, one after the other. The
// bodies it holds in memory take from `bodies`, shared by all connections;
// `ending` tells it when the server drains and when it cuts what still runs,
// and holds the scope of each request while the request is served.
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     std::shared_ptr<WorkerPool> workers, std::shared_ptr<BodyBudget> bodies,
                     std::shared_ptr<ServerEnding> ending);

}  // namespace zavivede::http
