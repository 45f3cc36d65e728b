/*
 * Reports a call from the wrong thread on standard error and aborts the process.
 */
#include "platform/thread/SequenceChecker.h"

#include <cstdio>
#include <cstdlib>

namespace tollan {

void SequenceChecker::fail(const char* what) {
  std::fprintf(stderr, "%s called on a thread other than its object's own\n", what);
  std::abort();
}

}  // namespace tollan
