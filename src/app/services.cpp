#include "app/services.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/route_table.h"
#include "base/console.h"

namespace zavivede {
namespace {

#define ZV_NONE(method, path, handler) +0
#define ZV_ONE(method, path, handler) +1
constexpr size_t kServiceRoutes = 0 ZAVIVEDE_ROUTES(ZV_NONE, ZV_ONE);
#undef ZV_ONE
#undef ZV_NONE

std::atomic<const ServiceHandlers*> installed{nullptr};

std::string moduleBeside(const char* name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

const ServiceHandlers* loadModule() {
  // The module sits next to the executable; no search path is consulted, so
  // nothing else on the machine can stand in for it.
  std::string path = moduleBeside("libzavivede_services.so");
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    console::log(fmt::format("services: cannot load {}: {}", path, why ? why : "unknown error"));
    return nullptr;
  }
  auto entry = reinterpret_cast<const ServiceHandlers* (*)()>(::dlsym(module, "zavivede_services_v1"));
  if (!entry) {
    console::log(fmt::format("services: {} has no entry point", path));
    return nullptr;
  }
  const ServiceHandlers* loaded = entry();
  // A module from another build would run the wrong handler for a route.
  if (!loaded || loaded->count != kServiceRoutes) {
    console::log(fmt::format("services: {} does not match this agent's routes", path));
    return nullptr;
  }
  return loaded;
}

}  // namespace

void installServices(const ServiceHandlers* linked) { installed = linked; }

const ServiceHandlers* services() {
  if (const ServiceHandlers* linked = installed.load()) return linked;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (const ServiceHandlers* linked = installed.load()) return linked;
  const ServiceHandlers* loaded = loadModule();
  installed = loaded;
  return loaded;
}

}  // namespace zavivede
