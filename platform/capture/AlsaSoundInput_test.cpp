/*
 * Checks that sound inputs open through the enumeration alone, and that capture delivers silent
 * float planes with plausible times from ALSA's null PCM, which needs no sound card.
 */
#include "platform/capture/AlsaSoundInput.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace tollan {
namespace {

// ALSA PCM names can run programs ("file:'|cmd',raw"); an ID that is not in the enumeration must
// open nothing, whatever it says.
TEST(AlsaSoundInputTest, OpensOnlyEnumeratedDevices) {
  // The process ID keeps parallel runs apart. The file would appear only if ALSA took the first ID
  // below as a PCM name and ran its command.
  const std::string probe =
      (std::filesystem::temp_directory_path() / ("alsa-probe-" + std::to_string(getpid())))
          .string();
  AlsaSoundSystem system;
  for (const std::string& uid :
       {"file:'|touch " + probe + "',raw", std::string("default"), std::string("plughw:0,0"),
        std::string("hw:0"), std::string("null")}) {
    EXPECT_FALSE(system.deviceWithUniqueID(uid)) << uid;
  }
  EXPECT_FALSE(std::filesystem::exists(probe));
  for (const AlsaCaptureDevice& d : system.devices()) {
    EXPECT_EQ(d.uniqueID.rfind("alsa:", 0), 0u);
    EXPECT_TRUE(system.deviceWithUniqueID(d.uniqueID));
  }
}

TEST(AlsaSoundInputTest, DeliversPlanarFloatOnTheVideoClock) {
  auto device = AlsaSoundSystem::nullInputDevice();
  std::string error;
  if (!device->open(&error))
    GTEST_SKIP() << "ALSA's null PCM is not available here: " << error;
  std::mutex m;
  std::condition_variable cv;
  std::vector<SoundBuffer> buffers;
  const int64_t before = captureClockNow();
  ASSERT_TRUE(device->startCapture(
      [&](const SoundBuffer& b) {
        std::lock_guard<std::mutex> lock(m);
        buffers.push_back(b);
        EXPECT_EQ(b.planes[0][0], 0.0f);
        EXPECT_EQ(b.planes[b.channels - 1][b.frameCount - 1], 0.0f);
        cv.notify_all();
      },
      &error))
      << error;
  {
    std::unique_lock<std::mutex> lock(m);
    // The wait releases the mutex, so the handler can add buffers meanwhile.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return buffers.size() >= 3; }));
  }
  // Once the thread is joined, buffers can be read without the lock. The copies still hold plane
  // pointers, so only their plain numbers are checked below.
  device->stopCapture();
  device->close();
  EXPECT_EQ(buffers[0].channels, 2);
  EXPECT_GT(buffers[0].sampleRate, 0);
  EXPECT_GT(buffers[0].frameCount, 0);
  // A stamp is set back by the frames read and still waiting, so it may lie somewhat before the
  // start; one second is allowed.
  EXPECT_GT(buffers[0].presentationTime, before - 1000000000LL);
  EXPECT_LE(buffers[0].presentationTime, captureClockNow());
}

}  // namespace
}  // namespace tollan
