#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The login item: a per-user launchd job description in the user's
// launch-agents folder, and the same descriptor used to remove the jobs of
// older installations.
namespace zavivede::menubar {

// HOME joined with "Library/LaunchAgents", cleaned of repeated "/" and of "."
// and ".." elements; relative ("Library/LaunchAgents") when HOME is unset or
// empty.
std::string launchDirFor(std::optional<std::string_view> home);

// The job name of this agent's own login item.
inline constexpr const char* kOwnJobName = "ZaVivede";

// The per-user launch-agents folder, computed once from HOME when the process
// starts.
extern const std::string launchDir;

// The property list written for a job name, byte for byte.
std::string propertyList(std::string_view name);

// A launch-agent descriptor.
struct App {
  std::string Name;         // job name: file name without ".plist", last part of the label
  std::string DisplayName;  // carried, not used by any operation
  // Folder of the property list. The user's launch-agents folder; tests point
  // it elsewhere.
  std::string Dir = launchDir;

  // Dir joined with Name + ".plist".
  std::string path() const;

  // Writes the property list, creating the folder and its parents first.
  Result<void> Enable() const;
  // Asks launchctl to unload the job, then removes the property list. When
  // launchctl fails the file stays.
  Result<void> Disable() const;
  // Whether the property list exists and is reachable.
  bool IsEnabled() const;
};

}  // namespace zavivede::menubar
