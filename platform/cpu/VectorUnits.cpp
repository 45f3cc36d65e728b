/*
 * Each answer sits in a function-local static, so later calls skip the query; builds for other
 * architectures answer false.
 */
#include "platform/cpu/VectorUnits.h"

namespace tollan {

bool processorHasAvx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

bool processorHasAvx2AndFma() {
#if defined(__x86_64__)
  static const bool has = processorHasAvx2() && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

}  // namespace tollan
