// Compiled by the suite on its own, never linked into it: a result dropped
// without a word must not build, and the same call dropped in so many words
// (ZV_DROPPED_IN_WORDS) must.
#include "base/error.h"

zavivede::Result<void> mayFail();
zavivede::Result<int> mayCount();

void caller() {
#ifdef ZV_DROPPED_IN_WORDS
  // Nothing here could act on either failure.
  (void)mayFail();
  (void)mayCount();
#else
  mayFail();
  mayCount();
#endif
}
