#include "issuance/file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/file_descriptor.h"
#include "issuance/text_case.h"

namespace zavivede::issuance {
namespace {

// "open ./temp/abc.key: No such file or directory"
Error systemError(std::string_view operation, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", operation, path, std::error_code(code, std::generic_category()).message()));
}

mode_t modeFor(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0660; }

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename or link last across a crash.
void syncFolder(const std::string& path) {
  FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

// Writes all of the data to the open file and flushes it to the disk.
Result<void> writeAll(int fd, std::span<const uint8_t> data, const std::string& shownPath) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", shownPath, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", shownPath, errno));
  return {};
}

// A temporary file next to the target, holding the data: what a rename or a
// link then puts in the target's place at once.
struct TempFile {
  std::string path;
  bool kept = false;
  ~TempFile() {
    if (!path.empty() && !kept) ::unlink(path.c_str());
  }
};

Result<void> writeTemp(TempFile& temp, const std::string& target, std::span<const uint8_t> data, FileAccess access) {
  uint8_t random[6];
  if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for a temporary name");
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string path = folder + "." + name + "." + toHex(std::span<const uint8_t>(random)) + ".tmp";
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeFor(access)));
  if (fd.get() < 0) return std::unexpected(systemError("open", target, errno));
  temp.path = path;
  if (auto written = writeAll(fd.get(), data, target); !written) return written;
  if (::close(fd.release()) != 0) return std::unexpected(systemError("close", target, errno));
  return {};
}

}  // namespace

Result<bool> FileStorage::FileExists() {
  const std::string path = GetName();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(systemError("lstat", path, errno));
  }
  return S_ISREG(info.st_mode);
}

Result<Bytes> FileStorage::Read() {
  const std::string path = GetName();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  if (static_cast<uint64_t>(info.st_size) > kMaxWorkFileSize) {
    return fail(fmt::format("read {}: larger than {} bytes", path, kMaxWorkFileSize));
  }
  Bytes data;
  uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxWorkFileSize) {
      return fail(fmt::format("read {}: larger than {} bytes", path, kMaxWorkFileSize));
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Result<int> FileStorage::Remove() {
  const std::string path = GetName();
  if (::unlink(path.c_str()) != 0) return std::unexpected(systemError("remove", path, errno));
  return 1;
}

void FileStorage::SetName(std::string_view name) { Filename = toLowerText(name); }

std::string FileStorage::PathOf(std::string_view name) const { return FilePath + toLowerText(name); }

Result<size_t> FileStorage::Write(std::span<const uint8_t> data, FileAccess access) {
  const std::string path = GetName();
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, access); !written) return std::unexpected(written.error());
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return std::unexpected(systemError("rename", path, errno));
  temp.kept = true;
  syncFolder(path);
  return data.size();
}

Result<NewFile> FileStorage::WriteNew(std::span<const uint8_t> data, FileAccess access) {
  const std::string path = GetName();
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, access); !written) return std::unexpected(written.error());
  // A link fails rather than replace what is there: of two writers, one wins
  // and the other learns it.
  if (::link(temp.path.c_str(), path.c_str()) == 0) {
    syncFolder(path);
    return NewFile::Written;
  }
  const int linkError = errno;
  if (linkError == EEXIST) return NewFile::AlreadyThere;
  if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP && linkError != EXDEV) {
    return std::unexpected(systemError("link", path, linkError));
  }
  // A file system without hard links: create the file exclusively in place.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeFor(access)));
  if (fd.get() < 0) {
    if (errno == EEXIST) return NewFile::AlreadyThere;
    return std::unexpected(systemError("open", path, errno));
  }
  if (auto written = writeAll(fd.get(), data, path); !written) {
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  syncFolder(path);
  return NewFile::Written;
}

}  // namespace zavivede::issuance
