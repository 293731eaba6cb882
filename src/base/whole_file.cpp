#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/file_descriptor.h"

namespace zavivede {
namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename or link last across a crash.
void syncFolder(const std::string& path) {
  FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
}

// Writes all of the data to the open file and flushes it to the disk.
Result<void> writeAll(int fd, std::span<const uint8_t> data, const std::string& shownPath) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", shownPath, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(fileError("sync", shownPath, errno));
  return {};
}

// A temporary file next to the target, holding the data; removed unless a
// rename or a link has taken it over.
struct TempFile {
  std::string path;
  bool kept = false;
  ~TempFile() {
    if (!path.empty() && !kept) ::unlink(path.c_str());
  }
};

Result<void> writeTemp(TempFile& temp, const std::string& target, std::span<const uint8_t> data, mode_t mode) {
  uint8_t random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return fail("no random bytes for a temporary name");
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string path = folder + "." + name + "." + toHex(std::span<const uint8_t>(random)) + ".tmp";
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(fileError("open", target, errno));
  temp.path = path;
  if (auto written = writeAll(fd.get(), data, target); !written) return written;
  if (int err = fd.close(); err != 0) return std::unexpected(fileError("close", target, err));
  return {};
}

}  // namespace

Error fileError(std::string_view operation, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", operation, path, std::error_code(code, std::generic_category()).message()));
}

Result<void> writeFileWhole(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, mode); !written) return written;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return std::unexpected(fileError("rename", path, errno));
  temp.kept = true;
  syncFolder(path);
  return {};
}

Result<NewFile> writeNewFileWhole(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, mode); !written) return std::unexpected(written.error());
  // A link fails rather than replace what is there.
  if (::link(temp.path.c_str(), path.c_str()) == 0) {
    syncFolder(path);
    return NewFile::Written;
  }
  const int linkError = errno;
  if (linkError == EEXIST) return NewFile::AlreadyThere;
  if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP && linkError != EXDEV) {
    return std::unexpected(fileError("link", path, linkError));
  }
  // A file system without hard links: create the file exclusively in place.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return NewFile::AlreadyThere;
    return std::unexpected(fileError("open", path, errno));
  }
  if (auto written = writeAll(fd.get(), data, path); !written) {
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  syncFolder(path);
  return NewFile::Written;
}

}  // namespace zavivede
