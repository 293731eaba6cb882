#include "base/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace zavivede {

void FileDescriptor::reset(int fd) noexcept {
  // A failed close has released the descriptor all the same; who must know
  // whether written data reached the file calls close() instead.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  int result = ::close(release());
  return result == 0 ? 0 : errno;
}

}  // namespace zavivede
