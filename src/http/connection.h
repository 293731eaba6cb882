#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace zavivede::http {

class BodyBudget;
class LiveScopes;
class Router;
class WorkerPool;

// Serves the requests of one accepted connection, one after the other. The
// bodies it holds in memory take from `bodies`, shared by all connections;
// the scope of each request is in `live` while the request is served.
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     std::shared_ptr<WorkerPool> workers, std::shared_ptr<BodyBudget> bodies,
                     std::shared_ptr<LiveScopes> live);

}  // namespace zavivede::http
