#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/atomic_file.h"
#include "issuance/bytes.h"

// The work files of an issuance (".key", ".csr", ".p7b", ".pfx") in the
// storage folder, one named file at a time.
namespace zavivede::issuance {

// Who may read a file the storage creates.
enum class FileAccess {
  Shared,     // rw-rw---- before the process's file-creation mask
  OwnerOnly,  // rw------- : the key and the PFX
};

using zavivede::NewFile;

class ObjectStorageInterface {
 public:
  virtual ~ObjectStorageInterface() = default;

  // (false, no error) when absent; a folder, a link or a device is not a
  // work file and counts as absent too.
  virtual Result<bool> FileExists() = 0;
  // The path of the current file (the folder prefix while none is named).
  virtual std::string GetName() const = 0;
  // The path the file of that name has: GetName once SetName(name) is done.
  virtual std::string PathOf(std::string_view name) const = 0;
  virtual Result<Bytes> Read() = 0;
  virtual Result<int> Remove() = 0;
  virtual void SetName(std::string_view name) = 0;
  // Replaces the file as a whole: readers see the old content or the new one,
  // never a part, also after a crash. Returns the length written.
  virtual Result<size_t> Write(std::span<const uint8_t> data, FileAccess access = FileAccess::Shared) = 0;
  // The same, but an existing file (of any kind) is never replaced: the
  // answer is then AlreadyThere and nothing is written.
  virtual Result<NewFile> WriteNew(std::span<const uint8_t> data, FileAccess access) = 0;
  // Removes what a write of the current file left behind when the process
  // died in the middle of it (its temporary files); returns how many went.
  virtual Result<size_t> RemoveLeftovers() = 0;
};

// The first 16 bytes of the request code name its work files; a character
// that the 16th byte cuts in two is taken whole, so that the name is the
// code's own text. A shorter code, or one with "/" or NUL in the name, is
// refused before any file is touched.
Result<std::string> workFileBase(std::string_view username);

// Work files larger than this are not read: nothing the issuance writes comes
// near it.
inline constexpr size_t kMaxWorkFileSize = 16 * 1024 * 1024;

class FileStorage : public ObjectStorageInterface {
 public:
  FileStorage() = default;
  explicit FileStorage(std::string filePath) : FilePath(std::move(filePath)) {}

  // Always lower case (SetName lower-cases).
  std::string Filename;
  // The folder, with its own trailing "/"; the name is appended to it as is.
  std::string FilePath;

  Result<bool> FileExists() override;
  std::string GetName() const override { return FilePath + Filename; }
  std::string PathOf(std::string_view name) const override;
  Result<Bytes> Read() override;
  Result<int> Remove() override;
  void SetName(std::string_view name) override;
  Result<size_t> Write(std::span<const uint8_t> data, FileAccess access = FileAccess::Shared) override;
  Result<NewFile> WriteNew(std::span<const uint8_t> data, FileAccess access) override;
  Result<size_t> RemoveLeftovers() override;
};

}  // namespace zavivede::issuance
