#include "http/server/connection_phase.h"

#include <stdexcept>
#include <string>

namespace zavivede::http::connection {

std::string_view phaseName(Phase phase) {
  switch (phase) {
    case Phase::ReadingHead:
      return "reading a head";
    case Phase::AwaitingGate:
      return "waiting for the gate's decision";
    case Phase::HoldingBody:
      return "holding a body";
    case Phase::OnWorker:
      return "on a worker";
    case Phase::Writing:
      return "writing";
    case Phase::Lingering:
      return "lingering";
    case Phase::Closed:
      return "closed";
  }
  return "unknown";
}

void refuseMove(Phase from, Phase to) {
  throw std::logic_error("http: connection phase broken: from " + std::string(phaseName(from)) + " to " +
                         std::string(phaseName(to)));
}

}  // namespace zavivede::http::connection
