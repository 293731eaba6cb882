#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// Files written whole: the data goes to a temporary file next to the target
// (".<name>.<random>.tmp"), is flushed to the disk, and a rename or a link puts
// it in the target's place at once. A crash leaves the old file or the new
// one, never a part of either. Errors name the target, not the temporary file.
namespace zavivede {

// Replaces whatever the target was. A new file gets `mode` before the umask.
Result<void> writeFileAtomically(const std::string& path, std::span<const uint8_t> data, mode_t mode);
inline Result<void> writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  return writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
}

enum class NewFile { Written, AlreadyThere };

// Creates the target only if it does not exist yet: of two writers one wins
// and the other learns AlreadyThere; what is there is never replaced.
Result<NewFile> writeNewFileWhole(const std::string& path, std::span<const uint8_t> data, mode_t mode);

// Removes what writes to the target left when the process died in the
// middle of one (kill -9, a power cut): their temporary files, which may hold
// the whole of the data. Only regular files named as these writers name them,
// directly next to the target; the caller makes sure that no write to the
// target is under way. A missing folder holds none. Returns how many went.
Result<size_t> removeLeftTemporaries(const std::string& path);

// "open ./temp/abc.key: No such file or directory"
Error fileError(std::string_view operation, std::string_view path, int code);

}  // namespace zavivede
