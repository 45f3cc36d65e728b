#include "daemon/surveillance/PXVectorUnits.h"

#include <atomic>

namespace tollan {

namespace {

bool processorHasWideVectors() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

std::atomic<bool> turnedOff{false};

}  // namespace

bool PXWideVectorsEnabled() {
  return processorHasWideVectors() && !turnedOff.load(std::memory_order_relaxed);
}

void PXSetWideVectorsEnabledForTesting(bool enabled) {
  turnedOff.store(!enabled, std::memory_order_relaxed);
}

}  // namespace tollan
