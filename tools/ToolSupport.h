// What the two root tools share: where they find the files they work on, and who asked for the
// run.
//
// Paths: where the root tools find the files they work on. The installed tools use their fixed
// paths as they are and have no way to be pointed elsewhere. Their test copies, built with
// TOLLAN_TOOL_TESTING, place every fixed path under the folder that TOLLAN_TEST_ROOT names, so
// that tests run the real code, as root, against a prepared tree.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tollan::tools {

inline std::string toolPath(std::string_view fixedPath) {
#ifdef TOLLAN_TOOL_TESTING
  const char* root = std::getenv("TOLLAN_TEST_ROOT");
  if (!root || root[0] != '/')
    std::abort();  // a test copy never works on the real system
  return std::string(root) + std::string(fixedPath);
#else
  return std::string(fixedPath);
#endif
}

// The user on whose behalf the tool runs: pkexec names them in PKEXEC_UID; run by root itself,
// the real user. False when PKEXEC_UID is not a plain number.
inline bool askingUser(uid_t* uid) {
  const char* text = std::getenv("PKEXEC_UID");
  if (!text) {
    *uid = ::getuid();
    return true;
  }
  if (text[0] < '0' || text[0] > '9')
    return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xfffffffful)
    return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace tollan::tools
