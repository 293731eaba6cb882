#pragma once

#include <cstdint>
#include <string_view>

// Where a connection of the local API is in the life of its requests, and
// the moves it may make from one phase to the next.
namespace zavivede::http::connection {

// One side drives a connection at a time (see BasicSocketLender): the I/O
// thread in every phase but OnWorker, the worker that holds the socket's
// lease in that one. The phase is read and moved by the side that drives,
// and goes with the socket when the lease changes hands.
enum class Phase : uint8_t {
  // Waiting for a request head, or reading it. A connection kept for its
  // next request waits here, holding no more than a small buffer.
  ReadingHead,
  // The route's gate answered "later": the request holds only its head
  // while the user is asked, and its body stays unread.
  AwaitingGate,
  // The body is read whole on the I/O side, up to its route's bound (after
  // a 100 Continue when the client waits for one), before its handler runs.
  HoldingBody,
  // The socket is lent to a worker, which runs the handler, reads a body the
  // route streams, writes the reply and skips what the handler left unread.
  OnWorker,
  // The I/O side sends an answer it made whole.
  Writing,
  // The answer is out and nothing more is sent; what the client still sends
  // is read and dropped, within bounds, before the socket closes.
  Lingering,
  Closed,
};

// The moves the connection's code makes, and no other: a request is read
// (its gate may make it wait, its body may be held), then answered on the
// I/O side or on a worker; an answer leads to the next request, or to the
// end, lingering first when the client may still be sending. Any phase but
// the last may close at once (the peer left, a write failed, a handler
// abandoned its request).
constexpr bool mayMove(Phase from, Phase to) {
  if (to == Phase::Closed) return from != Phase::Closed;
  switch (from) {
    case Phase::ReadingHead:
      return to == Phase::AwaitingGate || to == Phase::HoldingBody || to == Phase::OnWorker || to == Phase::Writing;
    case Phase::AwaitingGate:
      return to == Phase::HoldingBody || to == Phase::OnWorker || to == Phase::Writing;
    case Phase::HoldingBody:
      return to == Phase::OnWorker || to == Phase::Writing;
    case Phase::OnWorker:
    case Phase::Writing:
      return to == Phase::ReadingHead || to == Phase::Lingering;
    case Phase::Lingering:
    case Phase::Closed:
      return false;
  }
  return false;
}

// The rules the comments of the connection rely on, kept by the compiler.
// What is closed stays closed, and lingering only ever ends.
static_assert(!mayMove(Phase::Closed, Phase::ReadingHead) && !mayMove(Phase::Closed, Phase::Closed));
static_assert(!mayMove(Phase::Lingering, Phase::ReadingHead) && mayMove(Phase::Lingering, Phase::Closed));
// A worker gets a request whose head was read and whose gate let it
// through, never one already answered.
static_assert(!mayMove(Phase::Writing, Phase::OnWorker) && !mayMove(Phase::Lingering, Phase::OnWorker));
// A body is held before its request is answered, never after; and the
// gate decides before any of it is read.
static_assert(!mayMove(Phase::OnWorker, Phase::HoldingBody) && !mayMove(Phase::Writing, Phase::HoldingBody));
static_assert(!mayMove(Phase::HoldingBody, Phase::AwaitingGate));
// Lingering follows an answer that went out: nothing lingers unanswered.
static_assert(!mayMove(Phase::ReadingHead, Phase::Lingering) && !mayMove(Phase::AwaitingGate, Phase::Lingering) &&
              !mayMove(Phase::HoldingBody, Phase::Lingering));

// The phase as a log line names it.
std::string_view phaseName(Phase phase);

// Refuses, with a std::logic_error naming both phases, a move the rules do
// not allow. Like a break of the lending rule, it is a fault of this code,
// never of the input, and is checked in every build.
[[noreturn]] void refuseMove(Phase from, Phase to);

inline void checkMove(Phase from, Phase to) {
  if (!mayMove(from, to)) [[unlikely]] {
    refuseMove(from, to);
  }
}

}  // namespace zavivede::http::connection
