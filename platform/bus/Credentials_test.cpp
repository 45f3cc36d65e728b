#include "platform/bus/Credentials.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace tollan {
namespace {

TEST(CredentialsTest, RootIsAdminAndOthersNeedTheGroup) {
  EXPECT_TRUE(isRootOrAdmin(0));
  // Users outside the admin group, and uids that belong to nobody.
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_FALSE(isRootOrAdmin(nobody->pw_uid));
  EXPECT_FALSE(isRootOrAdmin(3999999));
}

}  // namespace
}  // namespace tollan
