// Who may send what: a distributed notification that changes a root setting or ends a process is
// obeyed only when its sender is root or a member of the sensor's admin group (the build setting
// TOLLAN_ADMIN_GROUP, "sudo" unless configured otherwise).
//
//   if (!n.senderUid || !isRootOrAdmin(*n.senderUid)) {
//     KVLogWarning(TDCtl, "Ignoring %s from uid %d", ...);
//     return;
//   }
#pragma once

#include <sys/types.h>

#include <optional>

namespace tollan {

// The admin group's name and, when the machine has such a group, its id.
const char* adminGroupName();
std::optional<gid_t> adminGroupId();

// True for uid 0 and for users whose primary or supplementary groups include the admin group.
// Unknown uids are not admins.
bool isRootOrAdmin(uid_t uid);

}  // namespace tollan
