#include "platform/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollan {
namespace {

int senderA, senderB;

TEST(NotificationCenterTest, MatchesByNameAndSender) {
  struct Case {
    const char* observedName;
    const void* observedObject;
    const char* postedName;
    const void* postedObject;
    bool heard;
  };
  const Case cases[] = {
      {"A", nullptr, "A", nullptr, true},   {"A", nullptr, "A", &senderA, true},
      {"A", nullptr, "B", nullptr, false},  {"", nullptr, "B", &senderB, true},
      {"A", &senderA, "A", &senderA, true}, {"A", &senderA, "A", &senderB, false},
      {"A", &senderA, "A", nullptr, false}, {"", &senderB, "C", &senderB, true},
  };
  for (const Case& c : cases) {
    NotificationCenter center;
    int heard = 0;
    center.addObserver(c.observedName, c.observedObject, [&](const Notification& n) {
      EXPECT_EQ(n.name, c.postedName);
      EXPECT_EQ(n.object, c.postedObject);
      ++heard;
    });
    center.post(c.postedName, c.postedObject);
    EXPECT_EQ(heard, c.heard ? 1 : 0) << c.observedName << " / " << c.postedName;
  }
}

TEST(NotificationCenterTest, DeliversUserInfoInOrderOfAdding) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.addObserver("N", nullptr,
                     [&](const Notification& n) { calls.push_back("first " + n.userInfo.dump()); });
  center.addObserver(
      "N", nullptr, [&](const Notification& n) { calls.push_back("second " + n.userInfo.dump()); });
  center.post("N", nullptr, {{"k", 1}});
  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"first {\"k\":1}", "second {\"k\":1}", "first null",
                                             "second null"}));
}

TEST(NotificationCenterTest, RemovalDuringDeliveryIsSafe) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::ObserverId self = 0, later = 0;
  // The first observer removes itself and the one after it, and adds a new one.
  self = center.addObserver("N", nullptr, [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);
    center.removeObserver(later);
    center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("added"); });
  });
  later = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("later"); });
  center.post("N");
  EXPECT_EQ(calls, std::vector<std::string>{"self"});
  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "added"}));
  center.removeObserver(self);  // already gone: ignored
  center.removeObserver(12345);
}

TEST(NotificationCenterTest, AnObservationEndsWithItsOwnerEvenAfterTheCentre) {
  auto center = std::make_unique<NotificationCenter>();
  std::vector<std::string> calls;
  auto kept = center->observe("N", nullptr, [&](const Notification&) { calls.push_back("kept"); });
  {
    auto ended = center->observe("N", nullptr, [&](const Notification&) { calls.push_back("ended"); });
    center->post("N");
  }
  center->post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"kept", "ended", "kept"}));

  // Moved, the observation still ends once; after the centre has gone, ending it does nothing.
  ScopedObservation moved = std::move(kept);
  EXPECT_FALSE(kept.isActive());
  EXPECT_TRUE(moved.isActive());
  center.reset();
  moved.reset();
  EXPECT_FALSE(moved.isActive());
}

}  // namespace
}  // namespace tollan
