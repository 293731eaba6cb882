/*
 * Lets a test steer a PKCS#11 module from outside while NSS uses it in the same process. Loading
 * one file twice yields the same library, so the controls TokenShim looks up by name change the
 * very state that NSS's calls meet. NssTokenModule loads a module into the open NSS, finds the
 * token by its label and logs in, and keeps the module until its destructor.
 */
#include "kit/nss_token.h"

#include <dlfcn.h>

#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secmod.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/owned.h"

namespace zavivede::testing {
namespace {

template <typename Function>
Function shimFunction(void* library, const char* name) {
  auto function = reinterpret_cast<Function>(::dlsym(library, name));
  if (!function) throw std::runtime_error(fmt::format("{} missing from {}", name, TokenShim::path()));
  return function;
}

void unload(SECMODModule* module) {
  // A module can come back from SECMOD_LoadUserModule without being loaded; then only the
  // reference is dropped.
  if (module->loaded) SECMOD_UnloadUserModule(module);
  SECMOD_DestroyModule(module);
}

std::string nssError(std::string_view what) {
  // The code is read first, before another call can replace it.
  PRErrorCode code = PR_GetError();
  return fmt::format("{}: {} ({})", what, PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT), code);
}

}  // namespace

TokenShim::TokenShim() : library_(::dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!library_) throw std::runtime_error(fmt::format("cannot load {}: {}", path(), ::dlerror()));
  // NSS may keep the module loaded from an earlier test of this process.
  shimFunction<void (*)()>(library_, "zv_token_shim_reset_counts")();
}

// This gives up only our own handle; the library stays in memory while NSS holds it too.
TokenShim::~TokenShim() { ::dlclose(library_); }

std::string TokenShim::path() { return std::string(ZV_TEST_HELPERS_DIR) + "/token_shim.so"; }

void TokenShim::limitSessions(unsigned long limit) {
  shimFunction<void (*)(unsigned long)>(library_, "zv_token_shim_limit_sessions")(limit);
}

void TokenShim::removeTokens(bool removed) {
  shimFunction<void (*)(bool)>(library_, "zv_token_shim_remove_tokens")(removed);
}

size_t TokenShim::mostSignaturesAtOnce() const {
  return shimFunction<unsigned long (*)()>(library_, "zv_token_shim_most_signatures_at_once")();
}

size_t TokenShim::signatures() const {
  return shimFunction<unsigned long (*)()>(library_, "zv_token_shim_signatures")();
}

NssTokenModule::NssTokenModule(const std::string& libraryPath, std::string_view tokenLabel, std::string_view pin) {
  if (!NSS_IsInitialized()) throw std::logic_error("NSS is not open: list a store's identities first");
  std::string moduleConfig = fmt::format("library=\"{}\" name=\"test token module\"", libraryPath);
  // Until release() below, each throw unloads the module again. The slot is declared after it and
  // so is freed first.
  Owned<SECMODModule, unload> module(SECMOD_LoadUserModule(moduleConfig.data(), nullptr, PR_FALSE));
  if (!module || !module->loaded) throw std::runtime_error(nssError("NSS cannot load " + libraryPath));
  std::string label(tokenLabel);
  Owned<PK11SlotInfo, PK11_FreeSlot> slot(PK11_FindSlotByName(label.c_str()));
  if (!slot) throw std::runtime_error(nssError("no token labelled " + label));
  std::string secret(pin);
  // The login belongs to the token and not to this slot reference, so it outlasts the reference.
  if (PK11_CheckUserPassword(slot.get(), secret.c_str()) != SECSuccess) {
    throw std::runtime_error(nssError("cannot log in to " + label));
  }
  module_ = module.release();
}

NssTokenModule::~NssTokenModule() { unload(static_cast<SECMODModule*>(module_)); }

}  // namespace zavivede::testing
