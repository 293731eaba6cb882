#pragma once

#include <utility>

// The one owner of a POSIX file descriptor (a file, a pipe end, a socket):
// closed when its owner goes, on every path; moved, never copied.
namespace zavivede {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes over `fd`; a negative one (a failed open) is held as none.
  explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held, then holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and tells how: 0, or the errno of a failed close. A file just
  // written can lose its data at the close, so a writer asks.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace zavivede
