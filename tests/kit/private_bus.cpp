/*
 * Runs a dbus-daemon from a configuration written into the bus's temporary folder, opens client
 * connections to it and ends it on request. The constructor waits for the daemon's printed
 * address, so a connection can be made as soon as it returns.
 */
#include "kit/private_bus.h"

#include <signal.h>

#include <stdexcept>

#include "kit/fake_commands.h"

namespace zavivede::testing {

PrivateBus::PrivateBus(const std::string& limits) {
  writeFile(dir_.path() + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" + dir_.path() + "/bus</listen>\n"
            "  <auth>EXTERNAL</auth>\n" + limits +
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  ProcessOptions options;
  options.program = "/usr/bin/dbus-daemon";
  // With --nofork the daemon stays the child that stop() signals and waits for; the address goes
  // to standard output, which waitForOut watches.
  options.args = {"--config-file=" + dir_.path() + "/bus.conf", "--nofork", "--nopidfile", "--print-address=1"};
  options.env = {"PATH=/usr/bin:/bin"};
  daemon_ = std::make_unique<ChildProcess>(options);
  // The address is printed once the daemon listens.
  if (!daemon_->waitForOut("\n")) throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
}

void PrivateBus::stop() {
  daemon_->signal(SIGTERM);
  if (!daemon_->waitExit()) throw std::runtime_error("dbus-daemon did not end");
}

platform::Bus PrivateBus::connect() const {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) throw std::runtime_error("sd_bus_new failed");
  platform::Bus bus(raw);
  // Address and client flag must be set before the start: the flag makes sd-bus send the Hello
  // that a bus daemon expects first.
  if (sd_bus_set_address(raw, address().c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    throw std::runtime_error("cannot connect to " + address());
  }
  return bus;
}

}  // namespace zavivede::testing
