/*
 * Answers the fake pkexec's path, which the TOLLAN_FAKE_PKEXEC_PATH macro fixes at compile time.
 */
#include "platform/authorization/testing/FakePkexec.h"

namespace tollan {

std::string fakePkexecPath() {
  return TOLLAN_FAKE_PKEXEC_PATH;
}

}  // namespace tollan
