#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/file_descriptor.h"
#include "base/error.h"

// The temporary file an uploaded picture passes through. It holds a
// customer's picture, so only the user can read it; it is left in place
// after the upload.
namespace zavivede::business {

class TempImage {
 public:
  TempImage(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const { return path_; }

  Result<void> write(std::string_view bytes);
  // Up to `size` bytes of the content from `offset` on (fewer at its end, 0
  // past it), wherever earlier writes and reads left off.
  Result<size_t> readAt(uint64_t offset, char* buffer, size_t size);
  // The whole content, read again from the start and handed to the sink
  // piece by piece.
  Result<void> readAll(const std::function<void(std::string_view)>& sink);

 private:
  std::string path_;
  FileDescriptor fd_;
};

// The system's temporary folder: TMPDIR when set and not empty, else /tmp.
std::string temporaryFolder(const Environment& env);

// Creates "image<random digits>.png" in the folder, exclusively (an existing
// file is never opened) and readable and writable by the user only.
Result<TempImage> createTempImage(std::string_view folder);

}  // namespace zavivede::business
