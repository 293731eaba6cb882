#include "issuance/file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/text.h"
#include "base/atomic_file.h"
#include "issuance/text_case.h"

namespace zavivede::issuance {
namespace {

mode_t modeFor(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0660; }

}  // namespace

Result<std::string> workFileBase(std::string_view username) {
  if (username.size() < 16) {
    return fail(ErrorKind::input,
                fmt::format("Código de solicitação inválido: tem {} bytes e precisa de ao menos 16", username.size()));
  }
  size_t end = 0;
  while (end < 16) {
    size_t length = utf8SequenceLength(username, end);
    end += length == 0 ? 1 : length;
  }
  std::string_view base = username.substr(0, end);
  if (base.find('/') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::input,
                "Código de solicitação inválido: os 16 primeiros bytes não podem conter \"/\" nem NUL");
  }
  return std::string(base);
}

Result<bool> FileStorage::FileExists() {
  const std::string path = GetName();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(fileError("lstat", path, errno));
  }
  return S_ISREG(info.st_mode);
}

Result<Bytes> FileStorage::Read() {
  const std::string path = GetName();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fileError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(fileError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  if (static_cast<uint64_t>(info.st_size) > kMaxWorkFileSize) {
    return fail(ErrorKind::bound, fmt::format("read {}: larger than {} bytes", path, kMaxWorkFileSize));
  }
  Bytes data;
  uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxWorkFileSize) {
      return fail(ErrorKind::bound, fmt::format("read {}: larger than {} bytes", path, kMaxWorkFileSize));
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Result<int> FileStorage::Remove() {
  const std::string path = GetName();
  if (::unlink(path.c_str()) != 0) return std::unexpected(fileError("remove", path, errno));
  return 1;
}

void FileStorage::SetName(std::string_view name) { Filename = toLowerText(name); }

std::string FileStorage::PathOf(std::string_view name) const { return FilePath + toLowerText(name); }

Result<size_t> FileStorage::Write(std::span<const uint8_t> data, FileAccess access) {
  if (auto written = writeFileAtomically(GetName(), data, modeFor(access)); !written) {
    return std::unexpected(written.error());
  }
  return data.size();
}

Result<NewFile> FileStorage::WriteNew(std::span<const uint8_t> data, FileAccess access) {
  return writeNewFileWhole(GetName(), data, modeFor(access));
}

Result<size_t> FileStorage::RemoveLeftovers() { return removeLeftTemporaries(GetName()); }

}  // namespace zavivede::issuance
