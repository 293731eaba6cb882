#pragma once

// The connection logic of the local API, over any stream with StreamOps:
// the server serves TCP sockets with it (connection.cpp), and a fuzz target
// an in-memory stream, so that both run the very same code. Included only
// where a connection is made.
#include <chrono>
#include <memory>
#include <utility>

#include "http/server/connection_answer.h"
#include "http/server/connection_closing.h"
#include "http/server/connection_gate_wait.h"
#include "http/server/connection_reading.h"
#include "http/server/connection_state.h"
#include "http/server/connection_worker.h"

namespace zavivede::http::connection {

// Serves the requests of one connection on `socket` (see serveConnection);
// `workers` runs the handlers that may wait: anything with
// post(WorkerPool::Task, size_t share).
template <typename Stream, typename Workers>
void serveConnectionOn(Stream socket, std::shared_ptr<const Router> router, std::shared_ptr<Workers> workers,
                       std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ServerShutdown> shutdown,
                       std::shared_ptr<IoMemoryTrim> freed, std::chrono::milliseconds stall) {
  std::make_shared<Connection<Stream, Workers>>(std::move(socket), std::move(router), std::move(workers),
                                                std::move(bodies), std::move(shutdown), std::move(freed), stall)
      ->readHeader();
}

}  // namespace zavivede::http::connection
