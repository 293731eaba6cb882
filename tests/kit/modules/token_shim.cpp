// A PKCS#11 module for the tests: SoftHSM2 behind it, with what SoftHSM2
// cannot be told to do and a hardware token may: hold a limited number of
// sessions (one, for a card that signs one digest at a time). It also counts
// the signatures being made at the same time. NSS loads it from its file; a
// test reaches the controls below through dlopen of the same file.
//
// It can also act as a reader whose token was pulled out. The modules that
// crash or hang are tests/kit/modules/hostile_token.cpp.
#include <atomic>
#include <map>
#include <mutex>

#include "kit/modules/softhsm_behind.h"

namespace {

CK_FUNCTION_LIST shim;

std::mutex sessionLock;
unsigned long sessionLimit = 0;  // per token; 0: as many as SoftHSM2 allows
std::map<CK_SLOT_ID, unsigned long> openSessions;
std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessionSlots;

std::atomic<unsigned long> signing{0};
std::atomic<unsigned long> mostSigning{0};
std::atomic<unsigned long> signatures{0};

std::atomic<bool> tokensRemoved{false};

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv != CKR_OK) return rv;
  // A reader the token can be taken out of, as NSS asks every time.
  info->flags |= CKF_REMOVABLE_DEVICE;
  if (tokensRemoved.load()) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
  return rv;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (tokensRemoved.load()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  std::lock_guard guard(sessionLock);
  if (rv == CKR_OK && sessionLimit != 0) {
    info->ulMaxSessionCount = sessionLimit;
    info->ulMaxRwSessionCount = sessionLimit;
  }
  return rv;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  if (tokensRemoved.load()) return CKR_TOKEN_NOT_PRESENT;
  std::lock_guard guard(sessionLock);
  if (sessionLimit != 0 && openSessions[slot] >= sessionLimit) return CKR_SESSION_COUNT;
  CK_RV rv = real->C_OpenSession(slot, flags, application, notify, session);
  if (rv == CKR_OK) {
    ++openSessions[slot];
    sessionSlots[*session] = slot;
  }
  return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
  std::lock_guard guard(sessionLock);
  CK_RV rv = real->C_CloseSession(session);
  auto found = sessionSlots.find(session);
  if (rv == CKR_OK && found != sessionSlots.end()) {
    --openSessions[found->second];
    sessionSlots.erase(found);
  }
  return rv;
}

CK_RV closeAllSessions(CK_SLOT_ID slot) {
  std::lock_guard guard(sessionLock);
  CK_RV rv = real->C_CloseAllSessions(slot);
  if (rv == CKR_OK) {
    openSessions.erase(slot);
    std::erase_if(sessionSlots, [&](const auto& entry) { return entry.second == slot; });
  }
  return rv;
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
  unsigned long now = ++signing;
  unsigned long most = mostSigning.load();
  while (now > most && !mostSigning.compare_exchange_weak(most, now)) {
  }
  CK_RV rv = real->C_Sign(session, data, length, signature, signatureLength);
  --signing;
  if (rv == CKR_OK && signature) ++signatures;
  return rv;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return functionListOver(list, shim, [](CK_FUNCTION_LIST& own) {
    own.C_Initialize = initializeBehind;
    own.C_Finalize = finalizeBehind;
    own.C_GetSlotInfo = getSlotInfo;
    own.C_GetTokenInfo = getTokenInfo;
    own.C_OpenSession = openSession;
    own.C_CloseSession = closeSession;
    own.C_CloseAllSessions = closeAllSessions;
    own.C_Sign = sign;
  });
}

// At most this many sessions open at once on each token from now on (0: no
// limit of ours).
__attribute__((visibility("default"))) void zv_token_shim_limit_sessions(unsigned long limit) {
  std::lock_guard guard(sessionLock);
  sessionLimit = limit;
}

// Every token reads as pulled out of its reader (true), or back in.
__attribute__((visibility("default"))) void zv_token_shim_remove_tokens(bool removed) { tokensRemoved.store(removed); }

// Counts from zero again.
__attribute__((visibility("default"))) void zv_token_shim_reset_counts() {
  mostSigning.store(0);
  signatures.store(0);
}

__attribute__((visibility("default"))) unsigned long zv_token_shim_most_signatures_at_once() {
  return mostSigning.load();
}

__attribute__((visibility("default"))) unsigned long zv_token_shim_signatures() { return signatures.load(); }

}  // extern "C"
