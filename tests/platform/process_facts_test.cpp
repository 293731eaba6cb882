// What the kernel says about processes and listening sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process_facts.h"

using namespace zavivede;

namespace {

// /proc/net/tcp and tcp6 as the kernel writes them, cut to the columns read.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2710 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1 0\n"
    "   1: 0100007F:2710 0100007F:D1F2 01 00000000:00000000 00:00000000 00000000  1002        0 2 1 0\n"
    "   2: 00000000:2710 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n"
    "   3: 00000000000000000000000001000000:2710 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 4 1 0\n"
    "   4: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 5 1 0\n"
    "   5: 0100007F:2710 00000000:0000 07 00000000:00000000 00:00000000 00000000  1004        0 6 1 0\n"
    "   6: 0100007F:2710 00000000:0000 0A\n";

TEST(ProcessFacts, ListenersOfAPortAreFoundOnEveryAddressOncePerUser) {
  // Port 10000 (0x2710): listening on 127.0.0.1 and 0.0.0.0 by 1001, on ::1
  // by root; a connection (01), a bound socket (07), another port and a cut
  // line do not count.
  EXPECT_EQ(platform::listenerUidsIn(kTable, 10000), (std::vector<uid_t>{1001, 0}));
  EXPECT_EQ(platform::listenerUidsIn(kTable, 10001), (std::vector<uid_t>{1003}));
  EXPECT_TRUE(platform::listenerUidsIn(kTable, 9999).empty());
  EXPECT_TRUE(platform::listenerUidsIn("", 10000).empty());
}

TEST(ProcessFacts, ARealListenerAndARealProcessAreSeenAsTheKernelSeesThem) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(platform::listenerUids(ntohs(address.sin_port)), std::vector<uid_t>{::geteuid()});
  ::close(fd);

  std::string self = std::to_string(::getpid());
  EXPECT_EQ(platform::processOwner(self), ::geteuid());
  EXPECT_EQ(platform::processExecutable(self), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(platform::processName(self), "platform_tests");
}

TEST(ProcessFacts, OnlyPlainProcessNumbersReachProc) {
  for (const char* pid : {"", "self", "0", "-1", "1/root", "..", "01", "12345678901"}) {
    EXPECT_FALSE(platform::processOwner(pid)) << pid;
    EXPECT_FALSE(platform::processExecutable(pid)) << pid;
    EXPECT_FALSE(platform::processName(pid)) << pid;
  }
}

}  // namespace
