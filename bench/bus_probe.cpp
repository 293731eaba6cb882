// A hostile local process on a session bus, against an agent's tray menu.
//
//   bus_probe ADDRESS SERVICE ids COUNT
//       One GetGroupProperties call on SERVICE's /MenuBar with COUNT ids (the
//       menu's own ids over and over, every tenth one unknown), then waits up
//       to a minute for its answer and prints "reply ENTRIES" or
//       "error NAME".
//   bus_probe ADDRESS SERVICE flood COUNT SECONDS
//       COUNT GetLayout calls of the whole menu sent in a row, none of whose
//       replies is ever read; keeps its connection open for SECONDS, and
//       prints "sent N".
//   bus_probe ADDRESS SERVICE layout
//       One GetLayout call, waited for; prints "ok" or "error NAME".
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

sd_bus* connect(const char* address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", address);
    std::exit(2);
  }
  return bus;
}

int groupProperties(sd_bus* bus, const char* service, size_t count) {
  std::vector<int32_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = i % 10 == 9 ? 1000 + static_cast<int32_t>(i) : static_cast<int32_t>(i % 4);
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, service, kMenuPath, kMenuInterface, "GetGroupProperties");
  sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(int32_t));
  sd_bus_message_append(call, "as", 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, call, 60'000'000, &error, &reply);
  if (r < 0) {
    std::printf("error %s\n", error.name ? error.name : std::strerror(-r));
    return 0;
  }
  size_t entries = 0;
  sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
  while (sd_bus_message_skip(reply, "(ia{sv})") > 0) ++entries;
  std::printf("reply %zu entries\n", entries);
  return 0;
}

int flood(sd_bus* bus, const char* service, size_t count, int seconds) {
  size_t sent = 0;
  for (; sent < count; ++sent) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, service, kMenuPath, kMenuInterface, "GetLayout") < 0) break;
    sd_bus_message_append(call, "iias", 0, -1, 0);
    int r = sd_bus_send(bus, call, nullptr);
    sd_bus_message_unref(call);
    if (r < 0) break;
  }
  std::printf("sent %zu\n", sent);
  std::fflush(stdout);
  // Writes what sd-bus still holds on a thread of its own, never reading: the
  // bus may stop taking this connection's calls, and then the write waits
  // until the process ends.
  std::thread([bus] { sd_bus_flush(bus); }).detach();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::_Exit(0);
}

int layout(sd_bus* bus, const char* service) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, service, kMenuPath, kMenuInterface, "GetLayout", &error, &reply, "iias", 0, -1, 0);
  if (r < 0) {
    std::printf("error %s\n", error.name ? error.name : std::strerror(-r));
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bus_probe ADDRESS SERVICE ids COUNT | flood COUNT SECONDS | layout\n");
    return 2;
  }
  sd_bus* bus = connect(argv[1]);
  std::string mode = argv[3];
  if (mode == "ids" && argc == 5) return groupProperties(bus, argv[2], std::strtoull(argv[4], nullptr, 10));
  if (mode == "flood" && argc == 6) return flood(bus, argv[2], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  if (mode == "layout") return layout(bus, argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[3]);
  return 2;
}
