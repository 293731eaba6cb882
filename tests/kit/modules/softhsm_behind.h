#pragma once

// What a PKCS#11 module of the tests with SoftHSM2 behind it starts from:
// SoftHSM2's own function list, loaded once, and the initialising and
// finalising it passes on. For the one source file of a module: every
// module keeps its own copy of this state.
//
// SoftHSM2 may be initialised already by the test's own token fixture in the
// same process: then the module leaves initialising and finalising to it.
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#include "kit/modules/softhsm.h"

namespace {

CK_FUNCTION_LIST_PTR real = nullptr;
bool initialisedHere = false;

// SoftHSM2's functions in `real`, once; false when the module or its list
// cannot be had.
bool loadSoftHsm() {
  if (real) return true;
  void* library = ::dlopen(zavivede::testing::kSoftHsmLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  if (getFunctionList && getFunctionList(&real) == CKR_OK && real) return true;
  real = nullptr;
  return false;
}

CK_RV initializeBehind(CK_VOID_PTR args) {
  CK_RV rv = real->C_Initialize(args);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_OK;
  initialisedHere = rv == CKR_OK;
  return rv;
}

CK_RV finalizeBehind(CK_VOID_PTR reserved) {
  if (!initialisedHere) return CKR_OK;
  initialisedHere = false;
  return real->C_Finalize(reserved);
}

// C_GetFunctionList's answer: SoftHSM2's functions in the module's own
// list, with the module's own set over them by `over`, once.
template <typename Over>
CK_RV functionListOver(CK_FUNCTION_LIST_PTR_PTR list, CK_FUNCTION_LIST& own, Over over) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!real) {
    if (!loadSoftHsm()) return CKR_GENERAL_ERROR;
    own = *real;
    over(own);
  }
  *list = &own;
  return CKR_OK;
}

}  // namespace
