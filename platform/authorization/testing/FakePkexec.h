// The stand-in for pkexec that tests start tools with (fake-pkexec beside this header): it runs
// the tool as pkexec would once polkit has granted the action, without asking anyone.
//
//   tollan::FakePolkit polkit;                               // on a private bus
//   auto rights = tollan::Authorization::obtain(
//       id, &status, tollan::AuthorizationAuthority::polkit(tollan::fakePkexecPath()));
#pragma once

#include <string>

namespace tollan {

std::string fakePkexecPath();

}  // namespace tollan
