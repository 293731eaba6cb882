/*
 * Writes files so that a crash does not leave a half-written one under the target's name, as far
 * as the file system allows. The data goes first to a randomly named temporary file in the
 * target's folder and is flushed; then a rename puts it in place of the old file, or a hard link
 * gives it a name that must still be free. Flushing the folder comes last. Temporaries that a
 * crash left behind are recognised by their name and removed by a separate call.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/file_descriptor.h"
#include "base/owned.h"

namespace zavivede {
namespace {

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files of a target named `name`: ".<name>.<12 hex>.tmp".
constexpr size_t kRandomBytes = 6;
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string temporaryName(std::string_view name, std::span<const uint8_t, kRandomBytes> random) {
  return "." + std::string(name) + "." + toHex(random) + std::string(kTemporarySuffix);
}

// Must match what temporaryName builds. For the name "a" an entry has 1 + 1 + 1 + 12 + 4 = 19
// characters, and its hex digits start at index 3. The length is tested first, which keeps the
// indexing below within the entry.
bool isTemporaryName(std::string_view entry, std::string_view name) {
  const size_t hexDigits = 2 * kRandomBytes;
  if (entry.size() != 1 + name.size() + 1 + hexDigits + kTemporarySuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (!entry.ends_with(kTemporarySuffix)) return false;
  std::string_view random = entry.substr(2 + name.size(), hexDigits);
  return random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Makes a finished rename or link last across a crash.
void syncFolder(const std::string& path) {
  // Failures are ignored: the file already has its name by now, and only its lasting through a
  // crash is at stake.
  FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
}

// Writes all of the data to the open file and flushes it to the disk.
Result<void> writeAll(int fd, std::span<const uint8_t> data, const std::string& shownPath) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before anything was written; the same rest is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", shownPath, errno));
    }
    // A write may take only part of the data, so the next round starts after what was taken.
    done += static_cast<size_t>(n);
  }
  // Has to succeed before the file gets its final name; otherwise a crash could leave that name on
  // missing data.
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

// Creates the file in the target's own folder, because a rename or a hard link cannot cross file
// systems. Errors name the target, which the caller knows, rather than the temporary file.
Result<void> writeTemp(TempFile& temp, const std::string& target, std::span<const uint8_t> data, mode_t mode) {
  uint8_t random[kRandomBytes];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return fail("no random bytes for a temporary name");
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string path = folder + temporaryName(nameOf(target), random);
  // O_EXCL makes a name already in use an error instead of writing into that file. The umask still
  // applies to `mode`.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(fileError("open", target, errno));
  // Set only once the file has been created here, so that after a failed open the destructor does
  // not remove a file belonging to someone else.
  temp.path = path;
  if (auto written = writeAll(fd.get(), data, target); !written) return written;
  // Some file systems report a failed write only at close, so its result is checked before the
  // file is put in place.
  if (int err = fd.close(); err != 0) return std::unexpected(fileError("close", target, err));
  return {};
}

}  // namespace

Error fileError(std::string_view operation, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", operation, path, std::error_code(code, std::generic_category()).message()));
}

// Goes by the name alone and cannot tell a leftover from a file still being written, so it must
// not run beside a writer of the same path: that writer's rename or link would fail. Returns how
// many files it removed.
Result<size_t> removeLeftTemporaries(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string name = nameOf(path);
  Owned<DIR, ::closedir> entries(::opendir(folder.c_str()));
  if (!entries) {
    // Without the folder there can be no leftovers, so this is no failure.
    if (errno == ENOENT) return 0;
    return std::unexpected(fileError("open", folder, errno));
  }
  const int at = ::dirfd(entries.get());
  size_t removed = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(fileError("read", folder, errno));
      return removed;
    }
    if (!isTemporaryName(entry->d_name, name)) continue;
    struct stat info {};
    // Links are not followed, and anything but a regular file is left alone even when its name
    // fits.
    if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(at, entry->d_name, 0) != 0) {
      // Someone else removed it in the meantime; it is not counted.
      if (errno == ENOENT) continue;
      return std::unexpected(fileError("remove", folder + "/" + entry->d_name, errno));
    }
    ++removed;
  }
}

// Replaces whatever file has the name, and a failure before or at the rename leaves the old one
// untouched. The new file gets its permissions from `mode`, not from the file it replaces.
Result<void> writeFileAtomically(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, mode); !written) return written;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return std::unexpected(fileError("rename", path, errno));
  // The temporary name no longer exists after the rename, so the destructor has nothing to remove.
  temp.kept = true;
  syncFolder(path);
  return {};
}

Result<NewFile> writeNewFileWhole(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  TempFile temp;
  if (auto written = writeTemp(temp, path, data, mode); !written) return std::unexpected(written.error());
  // A link fails rather than replace what is there.
  if (::link(temp.path.c_str(), path.c_str()) == 0) {
    // `kept` stays false on purpose here: the destructor removes the temporary name, while the
    // data lives on under the target's.
    syncFolder(path);
    return NewFile::Written;
  }
  // Saved at once, as later calls may change errno.
  const int linkError = errno;
  if (linkError == EEXIST) return NewFile::AlreadyThere;
  // These codes can mean that linking is not possible here, and lead to the fallback below; other
  // errors are reported.
  if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP && linkError != EXDEV) {
    return std::unexpected(fileError("link", path, linkError));
  }
  // A file system without hard links: create the file exclusively in place.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return NewFile::AlreadyThere;
    return std::unexpected(fileError("open", path, errno));
  }
  // A partial file has to go, or the next call would find it and answer AlreadyThere.
  if (auto written = writeAll(fd.get(), data, path); !written) {
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  syncFolder(path);
  return NewFile::Written;
}

}  // namespace zavivede
