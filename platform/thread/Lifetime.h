// What an object holds so that work it hands out (a task posted to a loop, a callback kept by
// someone else, a thread's late report) can tell whether the object is still there when the work
// runs. The answer is meaningful on the thread that destroys the owner: check it there, as the
// first step of the work.
//
//   class Start {
//     void finishSoon() {
//       loop_.post([this, watch = lifetime_.watch()] {
//         if (watch.alive())
//           finish();
//       });
//     }
//     tollan::Lifetime lifetime_;  // Last member, so that it ends first.
//   };
#pragma once

#include <memory>

namespace tollan {

class Lifetime {
 public:
  class Watch {
   public:
    // Whether the owner of the lifetime is still there.
    bool alive() const { return !token_.expired(); }

   private:
    friend class Lifetime;
    explicit Watch(std::weak_ptr<const int> token) : token_(std::move(token)) {}
    std::weak_ptr<const int> token_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Watch watch() const { return Watch(token_); }
  // Ends the lifetime before the owner goes, for an owner that must stop its reports early in
  // its destructor.
  void end() { token_.reset(); }

 private:
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace tollan
