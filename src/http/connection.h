#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace zavivede::http {

class Router;
class WorkerPool;

// Serves the requests of one accepted connection, one after the other.
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     std::shared_ptr<WorkerPool> workers);

}  // namespace zavivede::http
