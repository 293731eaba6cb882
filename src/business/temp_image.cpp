#include "business/temp_image.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace zavivede::business {

Result<void> TempImage::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> TempImage::readAll(const std::function<void(std::string_view)>& sink) {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(fileError("seek", path_, errno));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", path_, errno));
    }
    if (n == 0) return {};
    sink(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

Result<size_t> TempImage::readAt(uint64_t offset, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(fileError("read", path_, errno));
  }
}

std::string temporaryFolder(const Environment& env) {
  std::string_view folder = env.find("TMPDIR").value_or("");
  return folder.empty() ? std::string("/tmp") : std::string(folder);
}

Result<TempImage> createTempImage(std::string_view folder) {
  std::string prefix(folder);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
      return fail("no random bytes for the file name");
    }
    std::string path = fmt::format("{}image{}.png", prefix, random);
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return TempImage(std::move(path), std::move(fd));
    if (errno != EEXIST) return std::unexpected(fileError("open", path, errno));
  }
  return fail(fmt::format("open {}image*.png: every name tried exists", prefix));
}

}  // namespace zavivede::business
