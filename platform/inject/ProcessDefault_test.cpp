#include "platform/inject/ProcessDefault.h"

#include <gtest/gtest.h>

#include <string>

namespace tollan {
namespace {

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() = 0;
};

class Named : public Greeter {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string greet() override { return name_; }

 private:
  std::string name_;
};

Greeter& productionGreeter() {
  static Named greeter("production");
  return greeter;
}

TEST(ProcessDefaultTest, ScopedOverridesReplaceTheDefaultAndRestoreInTurn) {
  ProcessDefault<Greeter> slot(&productionGreeter);
  EXPECT_EQ(slot.get().greet(), "production");
  Named outerFake("outer"), innerFake("inner");
  {
    ScopedOverride<Greeter> outer(slot, outerFake);
    EXPECT_EQ(slot.get().greet(), "outer");
    {
      ScopedOverride<Greeter> inner(slot, innerFake);
      EXPECT_EQ(slot.get().greet(), "inner");
    }
    EXPECT_EQ(slot.get().greet(), "outer");
  }
  EXPECT_EQ(slot.get().greet(), "production");
}

}  // namespace
}  // namespace tollan
