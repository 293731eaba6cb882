// The phases of a connection and the moves between them: the ways real
// requests take are allowed, and a move none of them takes is refused.
#include "http/server/connection_phase.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// Named, as the tests of this program are built as one unit.
namespace connection_phases {

using zavivede::http::connection::checkMove;
using zavivede::http::connection::mayMove;
using zavivede::http::connection::Phase;
using zavivede::http::connection::phaseName;

// The phases stand in the order the connection passes through them, so each neighbouring pair is
// one move to check.
struct Way {
  const char* request;
  std::vector<Phase> phases;
};

TEST(ConnectionPhase, TheWaysOfRealRequestsAreAllowed) {
  using enum Phase;
  // A kept connection ends its row back at ReadingHead, the others at Closed. OnWorker goes
  // straight to ReadingHead, Lingering or Closed without Writing, since a worker writes its own
  // answer.
  const Way ways[] = {
      {"a /ping, answered on the I/O side, then the next request", {ReadingHead, HoldingBody, Writing, ReadingHead}},
      {"a held body over its bound, answered, then lingering", {ReadingHead, HoldingBody, Writing, Lingering, Closed}},
      {"a streamed body served on a worker, kept", {ReadingHead, OnWorker, ReadingHead}},
      {"a held body served on a worker, its rest unread", {ReadingHead, HoldingBody, OnWorker, Lingering, Closed}},
      {"a gate that asks the user, then lets it through", {ReadingHead, AwaitingGate, HoldingBody, OnWorker, Closed}},
      {"a gate that asks the user, then refuses", {ReadingHead, AwaitingGate, Writing, Lingering, Closed}},
      {"a page that left while its gate asked", {ReadingHead, AwaitingGate, Closed}},
      {"a gate that refuses at once", {ReadingHead, Writing, Closed}},
      {"a head that stalled, answered 408", {ReadingHead, Writing, Lingering, Closed}},
      {"a client that left between requests", {ReadingHead, Closed}},
      {"a held body the budget has no room for", {ReadingHead, HoldingBody, Writing, Lingering, Closed}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.request);
    // Starts at 1 because each step looks back one: ReadingHead, HoldingBody, Writing, ReadingHead
    // gives three moves to check.
    for (size_t i = 1; i < way.phases.size(); ++i) {
      EXPECT_TRUE(mayMove(way.phases[i - 1], way.phases[i]))
          << phaseName(way.phases[i - 1]) << " to " << phaseName(way.phases[i]);
      // The same rule in its throwing form; the two must agree on every move.
      EXPECT_NO_THROW(checkMove(way.phases[i - 1], way.phases[i]));
    }
  }
}

TEST(ConnectionPhase, AMoveNoRequestTakesIsRefusedNamingBothPhases) {
  using enum Phase;
  // Each row is a single move that must fail by itself, whatever phases came before it; why only
  // labels a failure.
  const struct {
    Phase from, to;
    const char* why;
  } refused[] = {
      {Closed, ReadingHead, "a closed connection reads nothing more"},
      {Closed, Closed, "a connection closes once"},
      {Lingering, ReadingHead, "a lingering connection serves no other request"},
      {Lingering, Writing, "nothing is sent while lingering"},
      {Writing, OnWorker, "an answered request goes to no worker"},
      {OnWorker, OnWorker, "a socket is lent once at a time"},
      {OnWorker, HoldingBody, "a worker hands no body back to the I/O side"},
      {OnWorker, Writing, "a worker writes its own answer"},
      {HoldingBody, AwaitingGate, "the gate decides before the body is read"},
      {AwaitingGate, AwaitingGate, "a request waits for its gate once"},
      {ReadingHead, Lingering, "nothing lingers before an answer went out"},
      {ReadingHead, ReadingHead, "a head is read once"},
  };
  for (const auto& move : refused) {
    SCOPED_TRACE(move.why);
    EXPECT_FALSE(mayMove(move.from, move.to));
    // Caught by hand because the message is checked too. ADD_FAILURE is reached only when
    // checkMove returns, and an exception that is no logic_error escapes and fails the test.
    try {
      checkMove(move.from, move.to);
      ADD_FAILURE() << "the move was not refused";
    } catch (const std::logic_error& error) {
      const std::string what = error.what();
      // The words "from " and "to " are part of the search, so a message with the two phases
      // swapped fails: Lingering to Writing must not read as from Writing to Lingering.
      EXPECT_NE(what.find(std::string("from ") + std::string(phaseName(move.from))), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("to ") + std::string(phaseName(move.to))), std::string::npos) << what;
    }
  }
}

TEST(ConnectionPhase, EveryPhaseButTheLastMayCloseAtOnce) {
  using enum Phase;
  // Closed itself is left out: a move from Closed to Closed is among the refused ones above.
  for (Phase phase : {ReadingHead, AwaitingGate, HoldingBody, OnWorker, Writing, Lingering}) {
    EXPECT_TRUE(mayMove(phase, Closed)) << phaseName(phase);
  }
}

}  // namespace connection_phases
