#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/owned.h"

// The user's session bus through sd-bus: one owner for each sd-bus and
// sd-event handle, how the bus is found, and its errors as our own.
namespace zavivede::platform {

using Bus = Owned<sd_bus, &sd_bus_flush_close_unref>;
using BusSlot = Owned<sd_bus_slot, &sd_bus_slot_unref>;
using BusMessage = Owned<sd_bus_message, &sd_bus_message_unref>;
using EventLoop = Owned<sd_event, &sd_event_unref>;
using EventSource = Owned<sd_event_source, &sd_event_source_unref>;

// A D-Bus error that frees its texts when it goes away.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error; }
};

// Appends to a message and keeps the first failure, so that a message is
// built in straight lines and checked once.
class BusWriter {
 public:
  explicit BusWriter(sd_bus_message* message) : message_(message) {}

  template <typename... Values>
  BusWriter& add(const char* types, Values... values) {
    if (result_ >= 0) result_ = sd_bus_message_append(message_, types, values...);
    return *this;
  }
  BusWriter& bytes(const void* data, size_t size) {
    if (result_ >= 0) result_ = sd_bus_message_append_array(message_, 'y', data, size);
    return *this;
  }
  BusWriter& open(char type, const char* contents) {
    if (result_ >= 0) result_ = sd_bus_message_open_container(message_, type, contents);
    return *this;
  }
  BusWriter& close() {
    if (result_ >= 0) result_ = sd_bus_message_close_container(message_);
    return *this;
  }
  // Below zero: the first failure.
  int result() const { return result_ < 0 ? result_ : 0; }

 private:
  sd_bus_message* message_;
  int result_ = 0;
};

// Where a session bus is to be found, as the environment tells it: the
// address in DBUS_SESSION_BUS_ADDRESS, or else the socket "bus" in
// XDG_RUNTIME_DIR. Unset when there is neither: no desktop session is there to
// show anything.
std::optional<std::string> sessionBusLocation(const Environment& environment);

// The same bus as a D-Bus address, for a connection of its own: the
// environment's address as it is, or the socket as "unix:path=...", its
// path escaped as D-Bus addresses want.
std::optional<std::string> sessionBusAddress(const Environment& environment);

// Connects to the session bus of this process's environment.
Result<Bus> openSessionBus();

// A text as D-Bus takes it. D-Bus refuses a string that is not UTF-8, and
// with it the whole message: a reason that names a process by the kernel's
// name, cut at 15 bytes possibly inside a character, would leave the panel
// without a tooltip. Bytes that start no valid character become U+FFFD.
std::string busText(std::string_view text);

// "step: reason" for an sd-bus or sd-event return value below zero, with the
// D-Bus error's own name and text when there is one.
Error busFailure(std::string_view step, int result, const sd_bus_error* error = nullptr);

}  // namespace zavivede::platform
