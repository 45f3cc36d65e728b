#include "daemon/surveillance/PXVectorUnits.h"

#include <atomic>

#include "platform/cpu/VectorUnits.h"

namespace tollan {

namespace {

std::atomic<bool> turnedOff{false};

}  // namespace

bool PXWideVectorsEnabled() {
  return processorHasAvx2AndFma() && !turnedOff.load(std::memory_order_relaxed);
}

void PXSetWideVectorsEnabledForTesting(bool enabled) {
  turnedOff.store(!enabled, std::memory_order_relaxed);
}

}  // namespace tollan
