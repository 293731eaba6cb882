// The hand-off of a connection's socket between the I/O side and a worker,
// on a real loopback connection.
#include "http/server/socket_lease.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <type_traits>

namespace zavivede::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A lease ends the connection when it is destroyed while held, so a copy could close a socket that
// another holder is still using.
static_assert(!std::is_copy_constructible_v<SocketLease> && !std::is_copy_assignable_v<SocketLease>);
static_assert(std::is_nothrow_move_constructible_v<SocketLease>);

// Opens up the lender's I/O-side operations to the tests and counts resume calls. It has to be
// owned by a shared_ptr, since lend() uses shared_from_this(), which throws otherwise.
class TestLender final : public SocketLender, public std::enable_shared_from_this<TestLender> {
 public:
  using SocketLender::SocketLender;
  using SocketLender::asyncDone;
  using SocketLender::ioSocket;
  using SocketLender::startAsync;

  // Hides the base function of the same name, hence the qualified call.
  SocketLease lend() { return SocketLender::lend(shared_from_this()); }
  // Expected once for each lease given back, and not at all for one that is dropped or closed.
  void resume() override { ++resumed; }

  int resumed = 0;
};

// A lender on one end of a loopback connection, and the peer on the other.
class SocketLeaseTest : public ::testing::Test {
 protected:
  SocketLeaseTest() { connect(); }

  // Port 0 lets the system pick a free port. Connecting before accepting works on one thread
  // because the listening socket queues the connection. A second call replaces both ends with a
  // fresh pair.
  void connect() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    peer = tcp::socket(io);
    peer.connect(acceptor.local_endpoint());
    lender = std::make_shared<TestLender>(acceptor.accept());
  }

  // What the peer reads until the lender's side closes.
  std::string peerReadsToTheEnd() {
    std::string all;
    boost::system::error_code ec;
    // Reads until an error, so it blocks unless the lender's side has closed or shut down sending.
    // End of file shows an orderly end, where a reset would report a different error.
    asio::read(peer, asio::dynamic_buffer(all), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return all;
  }

  // Declared first so that it is destroyed last, after the sockets that depend on it.
  asio::io_context io;
  tcp::socket peer{io};
  std::shared_ptr<TestLender> lender;
};

// startAsync counts an operation and the completion handler must call asyncDone to take it off
// again; lending is refused until the count is back to 0.
TEST_F(SocketLeaseTest, IsLentOnlyWhileNoAsynchronousOperationIsPending) {
  char byte;
  lender->startAsync().async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code, size_t) {
    lender->asyncDone();
  });
  EXPECT_EQ(lender->pendingAsync(), 1);
  EXPECT_THROW(lender->lend(), std::logic_error);
  EXPECT_FALSE(lender->lent());

  // This byte completes the pending read, which lets run() call the handler and return once no
  // work is left.
  asio::write(peer, asio::buffer("x", 1));
  io.run();
  EXPECT_EQ(lender->pendingAsync(), 0);
  SocketLease lease = lender->lend();
  EXPECT_TRUE(lease);
  EXPECT_TRUE(lender->lent());
}

TEST_F(SocketLeaseTest, TheIoSideTouchesNothingWhileTheSocketIsLent) {
  SocketLease lease = lender->lend();
  EXPECT_THROW(lender->startAsync(), std::logic_error);
  EXPECT_THROW(lender->ioSocket(), std::logic_error);
  EXPECT_THROW(lender->lend(), std::logic_error);
  // The refused startAsync must not be counted, or the socket could never be lent again.
  EXPECT_EQ(lender->pendingAsync(), 0);

  lease.giveBack();
  EXPECT_FALSE(lease);
  EXPECT_FALSE(lender->lent());
  EXPECT_EQ(lender->resumed, 1);
  EXPECT_NO_THROW(lender->ioSocket());
}

TEST_F(SocketLeaseTest, GivingBackKeepsTheConnectionForTheNextRequest) {
  {
    // The inner scope destroys the lease after it was given back, which must leave the socket open
    // for the second write.
    SocketLease lease = lender->lend();
    asio::write(lease.socket(), asio::buffer("first", 5));
    lease.giveBack();
    // Given back, the lease is spent: the socket is no longer the worker's.
    EXPECT_THROW(lease.socket(), std::logic_error);
    // A second return throws rather than calling resume again, so the count below stays 1.
    EXPECT_THROW(lease.giveBack(), std::logic_error);
    lease.close();  // no longer held: nothing to close
  }
  EXPECT_EQ(lender->resumed, 1);
  EXPECT_TRUE(lender->ioSocket().is_open());
  asio::write(lender->ioSocket(), asio::buffer("second", 6));
  // Ends the stream for the peer; without it the read below would wait forever.
  lender->ioSocket().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(peerReadsToTheEnd(), "firstsecond");
}

TEST_F(SocketLeaseTest, DroppingOrClosingTheLeaseEndsTheConnection) {
  struct Case {
    const char* name;
    bool explicitClose;
  } cases[] = {{"dropped", false}, {"closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the one before it ended with its socket closed.
    connect();
    {
      SocketLease lease = lender->lend();
      asio::write(lease.socket(), asio::buffer("partial", 7));
      if (c.explicitClose) lease.close();
    }
    EXPECT_EQ(peerReadsToTheEnd(), "partial");
    EXPECT_FALSE(lender->lent());
    // resume would mean reading another request, and this connection has ended.
    EXPECT_EQ(lender->resumed, 0);
    // The I/O side may look again: it finds the socket closed.
    EXPECT_FALSE(lender->ioSocket().is_open());
  }
}

TEST_F(SocketLeaseTest, AnExceptionOnTheWorkerEndsTheConnection) {
  // The lease is taken by value, so unwinding destroys it and closes the socket. The peer gets the
  // 12 bytes already written and then the end of the stream.
  auto worker = [](SocketLease lease) {
    asio::write(lease.socket(), asio::buffer("half a reply", 12));
    throw std::runtime_error("the handler failed");
  };
  EXPECT_THROW(worker(lender->lend()), std::runtime_error);
  EXPECT_EQ(peerReadsToTheEnd(), "half a reply");
  EXPECT_FALSE(lender->lent());
}

TEST_F(SocketLeaseTest, AMovedLeaseIsHeldByItsNewOwnerOnly) {
  SocketLease first = lender->lend();
  // The move empties first, so using it throws and destroying it leaves the socket lent to second.
  SocketLease second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_THROW(first.socket(), std::logic_error);
  { SocketLease gone = std::move(first); }  // an empty lease closes nothing
  EXPECT_TRUE(lender->lent());
  EXPECT_TRUE(second.socket().is_open());
  second.giveBack();
  EXPECT_EQ(lender->resumed, 1);
}

}  // namespace
}  // namespace zavivede::http
