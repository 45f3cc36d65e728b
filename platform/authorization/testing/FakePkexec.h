// The stand-in for pkexec that tests start tools with (fake-pkexec beside this header): it runs
// the tool as pkexec would once polkit has granted the action, without asking anyone.
//
//   tollan::FakePolkit polkit;                               // on a private bus
//   tollan::SystemAuthorizationServices services(tollan::fakePkexecPath());
//   auto rights = tollan::Authorization::obtain(id, &status, services);
#pragma once

#include <string>

namespace tollan {

std::string fakePkexecPath();

}  // namespace tollan
