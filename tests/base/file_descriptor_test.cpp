#include "base/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace zavivede {
namespace {

static_assert(!std::is_copy_constructible_v<FileDescriptor> && !std::is_copy_assignable_v<FileDescriptor>);

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end is owned: the read end sees the end of the data
// exactly when the owner closed it.
struct Pipe {
  FileDescriptor read;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write = ends[1];
  }
  bool writeEndClosed() {
    char byte;
    return ::read(read.get(), &byte, 1) == 0;
  }
};

TEST(FileDescriptor, ClosesWhenItsOwnerGoes) {
  Pipe pipe;
  { FileDescriptor owner(pipe.write); }
  EXPECT_TRUE(pipe.writeEndClosed());
  EXPECT_FALSE(isOpen(pipe.write));
}

TEST(FileDescriptor, MovesItsDescriptorAndClosesItOnce) {
  Pipe pipe;
  FileDescriptor first(pipe.write);
  FileDescriptor second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), pipe.write);
  FileDescriptor third;
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_TRUE(isOpen(pipe.write));
  third = FileDescriptor();
  EXPECT_TRUE(pipe.writeEndClosed());
}

TEST(FileDescriptor, ReleaseGivesItUpOpen) {
  Pipe pipe;
  int fd;
  {
    FileDescriptor owner(pipe.write);
    fd = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

TEST(FileDescriptor, CloseTellsHowItWent) {
  Pipe pipe;
  FileDescriptor owner(pipe.write);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_TRUE(pipe.writeEndClosed());
  EXPECT_EQ(owner.close(), 0) << "nothing held, nothing to close";

  // A descriptor someone else closed already: the close fails and says so.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FileDescriptor stale(fd);
  ::close(fd);
  EXPECT_EQ(stale.close(), EBADF);
}

TEST(FileDescriptor, AFailedOpenHoldsNone) {
  FileDescriptor none(::open("/no/such/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace zavivede
