/*
 * Finds the services table and shares it between threads through one atomic pointer. A table
 * installed by the program wins; otherwise the module beside the executable is opened and its
 * entry point called.
 */
#include "core/services.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/console.h"

namespace zavivede {
namespace {

std::atomic<const Services*> installed{nullptr};

std::string moduleBeside(const char* name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

const Services* loadModule() {
  // The module sits next to the executable; no search path is consulted, so
  // nothing else on the machine can stand in for it.
  std::string path = moduleBeside("libzavivede_services.so");
  // RTLD_NOW resolves the module's symbols here, so a missing one fails the load and not a later
  // request.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    console::log(fmt::format("services: cannot load {}: {}", path, why ? why : "unknown error"));
    return nullptr;
  }
  auto entry = reinterpret_cast<const Services* (*)()>(::dlsym(module, "zavivede_services_v1"));
  if (!entry) {
    console::log(fmt::format("services: {} has no entry point", path));
    return nullptr;
  }
  return entry();
}

}  // namespace

void installServices(const Services* linked) { installed = linked; }

const Services* services() {
  if (const Services* linked = installed.load()) return linked;
  static std::mutex lock;
  std::lock_guard guard(lock);
  // Another thread may have loaded it while this one waited for the lock.
  if (const Services* linked = installed.load()) return linked;
  const Services* loaded = loadModule();
  // A null from a failed load is stored too, so the next call tries again.
  installed = loaded;
  return loaded;
}

}  // namespace zavivede
