#include "http/server/connection.h"

#include "base/worker_pool.h"
#include "http/server/connection_impl.h"

namespace zavivede::http {

void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     std::shared_ptr<WorkerPool> workers, std::shared_ptr<BodyBudget> bodies,
                     std::shared_ptr<ServerShutdown> shutdown, std::shared_ptr<IoMemoryTrim> freed,
                     std::chrono::milliseconds stall) {
  connection::serveConnectionOn(std::move(socket), std::move(router), std::move(workers), std::move(bodies),
                                std::move(shutdown), std::move(freed), stall);
}

}  // namespace zavivede::http
