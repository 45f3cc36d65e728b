// Where the root tools find the files they work on. The installed tools use their fixed paths as
// they are and have no way to be pointed elsewhere. Their test copies, built with
// TOLLAN_TOOL_TESTING, place every fixed path under the folder that TOLLAN_TEST_ROOT names, so
// that tests run the real code, as root, against a prepared tree.
#pragma once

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

}  // namespace tollan::tools
