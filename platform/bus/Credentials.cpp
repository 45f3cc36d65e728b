/*
 * Looks users and groups up in the system's databases on each call and keeps no result, so a
 * changed membership counts from the next call on.
 */
#include "platform/bus/Credentials.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tollan {

const char* adminGroupName() {
  return TOLLAN_ADMIN_GROUP;
}

std::optional<gid_t> adminGroupId() {
  std::vector<char> buffer(4096);
  group g;
  group* found = nullptr;
  // ERANGE means that the entry did not fit, so the buffer doubles, from 4096 to 8192 and on,
  // until it does.
  while (getgrnam_r(adminGroupName(), &g, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found)
    return std::nullopt;
  return found->gr_gid;
}

bool isRootOrAdmin(uid_t uid) {
  if (uid == 0)
    return true;
  std::optional<gid_t> admin = adminGroupId();
  if (!admin)
    return false;
  std::vector<char> buffer(4096);
  passwd pw;
  passwd* found = nullptr;
  while (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found)
    return false;
  if (found->pw_gid == *admin)
    return true;
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                             : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  // On success count is the number of groups found. The unused tail has to go, as its zeros would
  // read as membership of group 0.
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), *admin) != groups.end();
}

}  // namespace tollan
