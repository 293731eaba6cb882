#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the kernel tells about a process and about the sockets listening on a
// port, read from /proc. Names and command lines are whatever a process chose;
// these are the facts it cannot choose.
namespace zavivede::platform {

// Whether the text is a plain process number (no sign, no leading zero, no
// "self" or path): the only form that may reach /proc or `kill`.
bool isProcessId(std::string_view pid);

// The effective user of the process, from /proc/<pid>/status; none when the
// process is gone or `pid` is not a process number.
std::optional<uid_t> processOwner(std::string_view pid);

// The file the process runs, from /proc/<pid>/exe; readable only for a process
// of our own user. A file replaced since the process started (a package
// upgrade) is named by the path it was started from.
std::optional<std::string> processExecutable(std::string_view pid);

// The process's own short name (/proc/<pid>/comm, at most 15 characters).
std::optional<std::string> processName(std::string_view pid);

// The systemd unit the process runs in ("app-ZaVivede@autostart.service",
// "app-gnome-zavivede-4242.scope"), from the last part of its control group
// (/proc/<pid>/cgroup) below a user's manager; none outside one.
std::optional<std::string> processUserUnit(std::string_view pid);

// Where the process's standard error goes, from /proc/<pid>/fd/2: a path
// ("/dev/pts/3", "/home/ana/.xsession-errors") or the kernel's name of a
// pipe or socket ("socket:[4242]"). Readable only for a process of our own
// user.
std::optional<std::string> processErrorTarget(std::string_view pid);

// The users of the TCP sockets listening on `port`, on any address, from a
// table in the form of /proc/net/tcp and /proc/net/tcp6; each user once, in
// the table's order.
std::vector<uid_t> listenerUidsIn(std::string_view table, unsigned port);

// The same for this network namespace's IPv4 and IPv6 tables. They list the
// sockets of every user, where lsof shows only the processes it may look at.
std::vector<uid_t> listenerUids(unsigned port);

}  // namespace zavivede::platform
