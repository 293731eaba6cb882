// The autostart entry's writer against any program path: the entry either
// reads back, as a desktop session reads it, to exactly that path (in Exec
// and in TryExec), or the path is refused with a reason. The reading side is
// kit/desktop_entry_reader.h, the strict reader the menubar tests use too.
//
// fuzz-dictionary: desktop
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_target.h"
#include "menubar/desktop_entry.h"
#include "kit/desktop_entry_reader.h"

namespace desktop_fuzz {

[[noreturn]] void fault() { __builtin_trap(); }

// Whether the format can carry the path as a program: UTF-8 text without
// control characters, and no "=" in the program's name or path.
bool carriable(std::string_view path) {
  if (!zavivede::isValidUtf8(path)) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '=') return false;
  }
  return true;
}

}  // namespace desktop_fuzz

ZV_FUZZ_TARGET(desktop_entry) {
  using namespace desktop_fuzz;
  namespace reader = zavivede::testing::desktop_entry;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto written = zavivede::menubar::autostartEntry("ZaVivede", path);
  if (!written) {
    // Refused: only what the format cannot carry, and saying so.
    if (carriable(path)) fault();
    if (written.error().message.find("cannot stand in a desktop entry") == std::string::npos) fault();
    return;
  }
  if (!carriable(path)) fault();
  auto entry = reader::readEntry(*written);
  if (!entry || !entry->exec || !entry->tryExec) fault();
  auto args = reader::execValueArguments(*entry->exec);
  if (!args || args->size() != 1 || (*args)[0] != path) fault();
  auto tryExec = reader::unescapeString(*entry->tryExec);
  if (!tryExec || *tryExec != path) fault();
  // A fresh entry is one the user has not switched off.
  if (zavivede::menubar::autostartSwitchedOff(*written)) fault();
}
