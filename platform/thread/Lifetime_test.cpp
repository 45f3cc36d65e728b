/*
 * Checks that a watch and its copy report the owner gone after destruction, and that end() does
 * the same while the owner still exists, even for watches taken afterwards.
 */
#include "platform/thread/Lifetime.h"

#include <gtest/gtest.h>

#include <optional>

namespace tollan {
namespace {

TEST(LifetimeTest, AWatchSeesItsOwnerGoOrEndEarly) {
  std::optional<Lifetime> owner(std::in_place);
  Lifetime::Watch watch = owner->watch();
  Lifetime::Watch copy = watch;
  EXPECT_TRUE(watch.alive());
  owner.reset();
  EXPECT_FALSE(watch.alive());
  EXPECT_FALSE(copy.alive());

  Lifetime ending;
  Lifetime::Watch early = ending.watch();
  ending.end();
  EXPECT_FALSE(early.alive());
  EXPECT_FALSE(ending.watch().alive()) << "a watch taken after the end sees it too";
}

}  // namespace
}  // namespace tollan
