#include "platform/audio/AudioCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tollan {
namespace {

TEST(AlsaCaptureQueueTest, FailsWithACodeWhenTheDeviceIsMissing) {
  auto queue = makeAlsaCaptureQueue("hw:CARD=TollanNoSuchCard");
  AudioStreamFormat format;
  int error = queue->open(&format);
  EXPECT_LT(error, 0);
  EXPECT_FALSE(queue->describeError(error).empty());
  EXPECT_NE(queue->start(3087, 3, [](const int16_t*, uint32_t) {}), 0);
  queue->stop();
}

// ALSA's "null" plugin captures silence without any sound card, which exercises the capture
// thread and its stop.
TEST(AlsaCaptureQueueTest, DeliversFullBuffersOnItsOwnThreadUntilStopped) {
  auto queue = makeAlsaCaptureQueue("null");
  AudioStreamFormat format;
  ASSERT_EQ(queue->open(&format), 0);
  EXPECT_EQ(format.sampleRate, 44100.0);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_EQ(format.bytesPerPacket, 4u);

  std::mutex mutex;
  std::condition_variable changed;
  int buffers = 0;
  bool wrongSize = false, onCallerThread = false;
  std::atomic<bool> stopped{false}, calledAfterStop{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_EQ(queue->start(3087, 3,
                         [&](const int16_t*, uint32_t frames) {
                           if (stopped)
                             calledAfterStop = true;
                           std::lock_guard<std::mutex> lock(mutex);
                           wrongSize |= frames != 3087;
                           onCallerThread |= std::this_thread::get_id() == caller;
                           ++buffers;
                           changed.notify_all();
                         }),
            0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return buffers >= 3; }));
  }
  queue->stop();
  stopped = true;
  queue->stop();
  EXPECT_FALSE(wrongSize);
  EXPECT_FALSE(onCallerThread);
  EXPECT_FALSE(calledAfterStop);
}

}  // namespace
}  // namespace tollan
