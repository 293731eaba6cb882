#include "menubar/desktop_entry.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zavivede::menubar {

std::string desktopString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> execArgument(std::string_view argument) {
  for (size_t i = 0; i < argument.size();) {
    size_t length = utf8SequenceLength(argument, i);
    unsigned char c = static_cast<unsigned char>(argument[i]);
    if (length == 0 || c < 0x20 || c == 0x7f) {
      return fail(fmt::format("\"{}\" cannot stand in a desktop entry: it is not UTF-8 text without control characters",
                              printable(argument)));
    }
    i += length;
  }
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return desktopString(quoted);
}

Result<std::string> execProgram(std::string_view program) {
  // The format allows no "=" in a program's name or path, quoted or not (a
  // shell takes "NAME=..." for a variable to set): such a path has no way in.
  if (program.find('=') != std::string_view::npos) {
    return fail(fmt::format("\"{}\" cannot stand in a desktop entry: the path of a program may not hold \"=\"",
                            printable(program)));
  }
  return execArgument(program);
}

Result<std::string> autostartEntry(std::string_view name, std::string_view program) {
  auto exec = execProgram(program);
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "TryExec={}\n"
      "Icon=zavivede\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktopString(name), *exec, desktopString(program));
}

bool autostartSwitchedOff(std::string_view entry) { return autostartSwitch(entry) != AutostartSwitch::on; }

AutostartSwitch autostartSwitch(std::string_view entry) {
  bool inMainGroup = false;
  bool gnomeOff = false;
  for (std::string_view line : split(entry, '\n')) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return AutostartSwitch::offEverywhere;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") gnomeOff = true;
  }
  return gnomeOff ? AutostartSwitch::offForGnomeOnly : AutostartSwitch::on;
}

}  // namespace zavivede::menubar
