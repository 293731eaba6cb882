/*
 * Finds the folder of message catalogues from the executable's own path, with the disk consulted
 * at each call.
 */
#include "platform/catalogue_folder.h"

#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "platform/executable_path.h"

namespace zavivede::platform {

std::string catalogueFolder(std::string_view executable) {
  std::filesystem::path bin = std::filesystem::path(executable).parent_path();
  // A folder, not a file: /usr/bin/locale is the locale program.
  std::error_code ignored;
  // A failed look counts as no folder, so the share path is returned, itself not checked for
  // existence.
  if (std::filesystem::is_directory(bin / "locale", ignored)) return (bin / "locale").string();
  return cleanPath((bin / ".." / "share" / "locale").string(), TrailingSlash::Drop);
}

std::string catalogueFolder() {
  auto executable = executablePath();
  return executable ? catalogueFolder(*executable) : std::string();
}

}  // namespace zavivede::platform
