// The one question this folder asks polkit's authority: may this process do an action, with or
// without letting polkit ask the user? Used by the authorization services and by the lock; not part
// of the folder's public interface.
#pragma once

#include <string>

#include "platform/authorization/Authorization.h"

namespace tollan {

// CheckAuthorization on the system bus with this process (pid and start time, as pkexec names its
// caller) as the subject, so that what polkit keeps for us also covers the tools pkexec starts.
// Unavailable when polkit cannot be asked; Dismissed when the user closed polkit's dialog.
AuthorizationStatus polkitCheckAuthorization(const std::string& actionId, bool allowInteraction);

}  // namespace tollan
