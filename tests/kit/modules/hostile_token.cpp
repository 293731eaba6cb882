// A PKCS#11 module for the tests that fails the way a broken or hostile
// vendor module does, with SoftHSM2 behind it for everything else. What it
// does is read from ZV_HOSTILE_TOKEN in the process that loads it, so that
// the tools registering it (modutil) and the token's own fixture see a plain
// SoftHSM2:
//
//   crash-at-initialize   C_Initialize crashes the process (a segmentation fault)
//   hang-at-initialize    C_Initialize never returns
//   crash-listing         searching the token's objects crashes the process
//   hang-listing          searching the token's objects never returns
//   hang-signing          C_Sign never returns
//   no-reader             no slot at all, as OpenSC without a reader plugged in
//
// With ZV_HOSTILE_TOKEN_WHEN naming a file, the module fails only while that
// file exists: a module that worked when the store was first read and fails
// when it is read again (after a certificate was imported, a token put in).
//
// A hang blocks only the thread that called in, as a module waiting on a
// reader that no longer answers does; the process ends it. With
// ZV_HOSTILE_TOKEN_HANGING naming a file, the module makes that file as it
// starts to hang, so that a test waits for the hang itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "kit/modules/softhsm_behind.h"

namespace {

CK_FUNCTION_LIST hostile;

bool faultIs(const char* fault) {
  const char* chosen = std::getenv("ZV_HOSTILE_TOKEN");
  if (!chosen || std::strcmp(chosen, fault) != 0) return false;
  const char* when = std::getenv("ZV_HOSTILE_TOKEN_WHEN");
  struct stat facts{};
  return !when || ::stat(when, &facts) == 0;
}

[[noreturn]] void crash() {
  // A signal the process did not ask for, as a wild pointer gives.
  std::raise(SIGSEGV);
  std::abort();
}

[[noreturn]] void hang() {
  if (const char* hanging = std::getenv("ZV_HOSTILE_TOKEN_HANGING")) {
    int fd = ::open(hanging, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (;;) ::pause();
}

CK_RV initialize(CK_VOID_PTR args) {
  if (faultIs("crash-at-initialize")) crash();
  if (faultIs("hang-at-initialize")) hang();
  return initializeBehind(args);
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  if (faultIs("crash-listing")) crash();
  if (faultIs("hang-listing")) hang();
  return real->C_FindObjectsInit(session, templ, count);
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  if (faultIs("no-reader")) {
    if (!count) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(tokenPresent, slots, count);
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
  if (faultIs("hang-signing")) hang();
  return real->C_Sign(session, data, length, signature, signatureLength);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return functionListOver(list, hostile, [](CK_FUNCTION_LIST& own) {
    own.C_Initialize = initialize;
    own.C_Finalize = finalizeBehind;
    own.C_FindObjectsInit = findObjectsInit;
    own.C_Sign = sign;
    own.C_GetSlotList = getSlotList;
  });
}

}  // extern "C"
