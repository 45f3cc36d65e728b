#include "daemon/surveillance/PXRecorderQT.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "daemon/surveillance/PXCapturerQT.h"
#include "daemon/surveillance/SNSurveillanceUnit.h"
#include "foundation/logging/KVLog.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/ClipCamera.h"
#include "platform/image/Jpeg.h"
#include "platform/media/MovieTestSupport.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "platform/thread/Thread.h"
#include "testing/clips/TestClips.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace tollan;
namespace fs = std::filesystem;
namespace mt = tollan::testing;

constexpr int64_t kNs = 1000000000;

class RecordingDelegate : public PXRecorderDelegate {
 public:
  void recorderDidRecordMovie(PXRecorderQT*, PXRecorderData m, PXRecorderData t) override {
    movies.push_back(std::move(m));
    thumbnail = std::move(t);
  }
  void recorderDidFailToRecordMovie(PXRecorderQT*) override { ++failures; }
  int reports() const { return static_cast<int>(movies.size()) + failures; }

  std::vector<PXRecorderData> movies;
  PXRecorderData thumbnail;
  int failures = 0;
};

// A capturer without a camera: the test hands the recorder its frames and sound itself.
class HandFedCapturer : public PXCapturer {
 public:
  HandFedCapturer() : PXCapturer("hand-fed") {}
  size_t observerCount() const { return observerSnapshot()->size(); }
  std::shared_ptr<PXCaptureObserver> observer(size_t i) const { return observerSnapshot()->at(i); }
};

class PXRecorderQTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainLoop_.emplace(loop_);
    KVLogSetLevel("*", 6);
    dir_ = fs::temp_directory_path() / ("recorder_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    mainLoop_.reset();
  }

  std::shared_ptr<PXRecorderQT> makeRecorder(double maximum) {
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate_, dir_.string());
    recorder->setMaximumDuration(maximum);
    return recorder;
  }

  // One camera frame at `pts` seconds, after which whatever it queued on the main thread runs.
  void frame(PXRecorderQT* recorder,
             double pts,
             uint32_t format = kPixelFormatYUVS,
             uint8_t luma = 120) {
    const int w = 64, h = 48;
    if (format == kPixelFormatYUVS) {
      pixels_ = mt::makeFlatYuyv(w, h, luma, 128, 128);
    } else {
      pixels_.assign(size_t(w) * h * 4, 255);
      for (size_t i = 0; i < pixels_.size(); i += 4)
        pixels_[i + 1] = pixels_[i + 2] = pixels_[i + 3] = luma;
    }
    VideoFrame f;
    f.data = pixels_.data();
    f.width = w;
    f.height = h;
    f.bytesPerRow = size_t(w) * (format == kPixelFormatYUVS ? 2 : 4);
    f.pixelFormat = format;
    f.presentationTime = static_cast<int64_t>(std::llround(pts * kNs));
    f.duration = kNs / 20;
    recorder->capturerDidCaptureVideoFrame(capturer_.get(), f, f);
    loop_.runPending();
  }

  // Sound of `seconds` from `pts` on `channels` planes: a 1 kHz tone on the first two where
  // `tone` says so, silence elsewhere.
  void sound(PXRecorderQT* recorder,
             double pts,
             double seconds,
             int channels = 2,
             bool tone = false) {
    const int rate = 48000;
    const int n = static_cast<int>(std::lround(seconds * rate));
    std::vector<float> silence(size_t(n), 0.0f);
    std::vector<float> samples = tone ? mt::makeTone(n, rate, 1000.0, 1, 0.8f) : silence;
    std::vector<const float*> planes(size_t(channels), silence.data());
    for (int c = 0; c < std::min(channels, 2); ++c)
      planes[c] = samples.data();
    SoundBuffer b;
    b.sampleRate = rate;
    b.channels = channels;
    b.frameCount = n;
    b.planes = planes.data();
    b.presentationTime = static_cast<int64_t>(std::llround(pts * kNs));
    b.duration = static_cast<int64_t>(seconds * kNs);
    recorder->capturerDidCaptureAudioBuffer(capturer_.get(), b);
  }

  // Runs the loop until the recorder has reported and its export thread let it go.
  bool finish(std::shared_ptr<PXRecorderQT>& recorder) {
    std::weak_ptr<PXRecorderQT> weak = recorder;
    recorder.reset();
    return loop_.runUntil([&] { return weak.expired(); }, std::chrono::seconds(60));
  }

  VirtualClock clock_;
  RunLoop loop_{clock_};
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  SystemLogCapture log_;
  fs::path dir_;
  std::shared_ptr<HandFedCapturer> capturer_ = std::make_shared<HandFedCapturer>();
  RecordingDelegate delegate_;
  std::vector<uint8_t> pixels_;
};

// ---- a recording from a clip camera -------------------------------------------------------------

// A sound input that follows the camera's clock: it delivers 48 kHz stereo tone in 20 ms buffers,
// starting at the camera's last frame, each once the pictures have passed its end (a real input
// hands on sound that has already been heard).
class FollowingSoundInput : public SoundCaptureDevice {
 public:
  std::atomic<int64_t> latestVideoTime{0};

  std::string uniqueID() const override { return "following-mic"; }
  std::string localizedDisplayName() const override { return "Following microphone"; }
  bool open(std::string*) override { return true; }
  void close() override {}
  bool startCapture(BufferHandler handler, std::string*) override {
    stop_ = false;
    // Its first buffer began a little before the input was asked for.
    const int64_t start = latestVideoTime.load() - kNs / 50;
    thread_ = Thread("following-mic", [this, start, handler = std::move(handler)] {
      const int rate = 48000, n = 960;
      std::vector<float> left(n), right(n);
      for (int64_t k = 0; !stop_; ++k) {
        const int64_t pts = start + k * n * kNs / rate;
        while (!stop_ && pts + int64_t(n) * kNs / rate > latestVideoTime.load())
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int i = 0; i < n; ++i)
          left[i] = right[i] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(k * n + i) / rate));
        const float* planes[2] = {left.data(), right.data()};
        SoundBuffer b;
        b.sampleRate = rate;
        b.channels = 2;
        b.frameCount = n;
        b.planes = planes;
        b.presentationTime = pts;
        b.duration = int64_t(n) * kNs / rate;
        if (!stop_)
          handler(b);
      }
    });
    return true;
  }
  void stopCapture() override {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  Thread thread_;
};

class ClipAndSoundSystem : public CaptureSystem {
 public:
  explicit ClipAndSoundSystem(const std::string& folder)
      : clips_(folder, ClipCameraSystem::Pacing::kAsFastAsTaken),
        sound(std::make_shared<FollowingSoundInput>()) {}

  std::vector<CaptureDeviceInfo> videoDevices() override { return clips_.devices(); }
  std::shared_ptr<VideoCaptureDevice> videoDeviceWithUniqueID(const std::string& uid) override {
    return clips_.deviceWithUniqueID(uid);
  }
  std::vector<CaptureDeviceInfo> soundInputDevices() override {
    return {{sound->uniqueID(), sound->localizedDisplayName()}};
  }
  std::shared_ptr<SoundCaptureDevice> soundDeviceWithUniqueID(const std::string&) override {
    return sound;
  }
  std::shared_ptr<SoundCaptureDevice> defaultSoundInputDevice() override { return sound; }

 private:
  ClipCameraSystem clips_;

 public:
  std::shared_ptr<FollowingSoundInput> sound;

 private:
  ScopedOverride<CaptureSystem> use_{CaptureSystem::processDefault(), *this};
};

// Moves the wall clock with the camera's frames (so 15 s of frames are 15 s of wall time) and
// tells the sound input how far the pictures have got.
class ClockKeeper : public PXCaptureObserver {
 public:
  ClockKeeper(VirtualClock* clock, FollowingSoundInput* sound) : clock_(clock), sound_(sound) {}
  bool acceptsImmutableFramesFromCapturer(PXCapturer*) override { return true; }
  void capturerDidCaptureVideoFrame(PXCapturer*,
                                    const PXPixelBuffer&,
                                    const PXSampleBuffer& buffer) override {
    clock_->advance(std::chrono::nanoseconds(buffer.duration));
    sound_->latestVideoTime = buffer.presentationTime;
  }

 private:
  VirtualClock* clock_;
  FollowingSoundInput* sound_;
};

TEST_F(PXRecorderQTTest, RecordsAClipCameraAsH264AndStereoAacOfTheMaximumLength) {
  clips::ClipFolder folder;
  clips::ClipSpec spec;
  spec.scene = clips::Scene::kLightingStep;
  spec.seconds = 3;  // the camera loops it: 1.5 s dim, 1.5 s bright, and again
  spec.eventTime = 1.5;
  const std::string uid = folder.add("light.mp4", spec);
  ASSERT_FALSE(uid.empty());
  ClipAndSoundSystem system(folder.path());
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, uid);
  capturer->addObserver(std::make_shared<ClockKeeper>(&clock_, system.sound.get()));
  ASSERT_TRUE(capturer->startCaptureWithWidth(640, 480, 20, PXCaptureYUVS));
  loop_.runUntil([&] { return system.sound->latestVideoTime > 0; }, std::chrono::seconds(10));

  auto recorder = PXRecorderQT::initWithCapturer(capturer, &delegate_, dir_.string());
  std::weak_ptr<PXRecorderQT> weak = recorder;
  recorder->setMaximumDuration(15);
  recorder->startRecording();
  ASSERT_TRUE(loop_.runUntil([&] { return delegate_.reports() > 0; }, std::chrono::seconds(90)));
  capturer->stopCapture();
  recorder.reset();
  ASSERT_TRUE(loop_.runUntil([&] { return weak.expired(); }, std::chrono::seconds(10)));

  ASSERT_EQ(delegate_.movies.size(), 1u);
  EXPECT_EQ(delegate_.failures, 0);
  mt::MovieProbe probe = mt::probeMovie(*delegate_.movies[0]);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.majorBrand, "mp42");
  EXPECT_EQ(probe.videoCodec, "h264");
  EXPECT_EQ(probe.width, 640);
  EXPECT_EQ(probe.height, 480);
  EXPECT_NEAR(probe.frameRate, 15.0, 0.01);
  EXPECT_EQ(probe.audioCodec, "aac");
  EXPECT_EQ(probe.channels, 2);
  EXPECT_EQ(probe.sampleRate, 24000);
  EXPECT_NEAR(probe.duration, 15.0, 1.0 / 15);
  // Sound reaches the capturer only between frames, which come as fast as the clip decodes here,
  // so it may trail the picture a little at the end.
  EXPECT_GT(probe.audioDuration, 12.0);
  EXPECT_LE(probe.audioDuration, probe.videoDuration + 0.03);
  // The camera's picture, light changes and all.
  ASSERT_GT(probe.frameLuma.size(), 200u);
  auto [dimmest, brightest] = std::minmax_element(probe.frameLuma.begin(), probe.frameLuma.end());
  EXPECT_GT(*brightest - *dimmest, 10.0);

  ASSERT_TRUE(delegate_.thumbnail);
  ImageRef thumbnail = decodeJpeg(delegate_.thumbnail->data(), delegate_.thumbnail->size());
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->width, 100);
  EXPECT_EQ(thumbnail->height, 100);
  EXPECT_TRUE(fs::is_empty(dir_));  // the temporary file went once its bytes were handed over
  EXPECT_TRUE(log_.contains("Starting movie recording..."));
  EXPECT_TRUE(log_.contains("Conversion complete"));
}

// ---- export attempts ----------------------------------------------------------------------------

TEST_F(PXRecorderQTTest, FallsBackToMpeg4AndReportsOnceWhenNothingWorks) {
  MovieExportSettings brokenH264 = PXRecorderQT::_kConversionSettings_H264_640x480;
  brokenH264.videoEncoder = "no-such-h264";
  MovieExportSettings brokenMpeg4 = PXRecorderQT::_kConversionSettings_MPG4_640x480;
  brokenMpeg4.audioEncoder = "no-such-aac";
  struct Case {
    const char* name;
    std::vector<MovieExportSettings> attempts;
    const char* videoCodec;  // null: no movie
    int sampleRate;
  } cases[] = {
      {"H.264 fails",
       {brokenH264, PXRecorderQT::_kConversionSettings_MPG4_640x480},
       "mpeg4",
       44100},
      {"both fail", {brokenH264, brokenMpeg4}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    log_.clear();
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate, dir_.string());
    recorder->setMaximumDuration(1);
    recorder->setConversionSettingsForTesting(c.attempts);
    recorder->startRecording();
    sound(recorder.get(), 9.95, 1.2);
    for (int i = 0; recorder->state() == PXRecorderStateRecording && i < 100; ++i) {
      clock_.advance(seconds(0.05));
      frame(recorder.get(), 10 + i * 0.05);
    }
    ASSERT_TRUE(finish(recorder));
    EXPECT_EQ(log_.count("Error during conversion (writing file)"), c.videoCodec ? 1u : 2u);
    EXPECT_TRUE(fs::is_empty(dir_));  // no attempt leaves its file behind
    if (!c.videoCodec) {
      EXPECT_EQ(delegate.failures, 1);
      EXPECT_TRUE(delegate.movies.empty());
      EXPECT_EQ(log_.count("Error: No usable conversion settings found"), 1u);
      continue;
    }
    ASSERT_EQ(delegate.movies.size(), 1u);
    EXPECT_EQ(delegate.failures, 0);
    mt::MovieProbe probe = mt::probeMovie(*delegate.movies[0]);
    EXPECT_EQ(probe.majorBrand, "mp42");
    EXPECT_EQ(probe.videoCodec, c.videoCodec);
    EXPECT_EQ(probe.sampleRate, c.sampleRate);
    EXPECT_EQ(probe.channels, 2);
  }
}

// ---- when a recording ends ----------------------------------------------------------------------

TEST_F(PXRecorderQTTest, TheLimitNeedsBothClocksAndCountsFromTheFirstSample) {
  struct Case {
    const char* name;
    double maximum;
    double wallPerFrame;    // wall-clock seconds per 0.05 s frame
    double soundLead;       // sound starts this long before the first frame; < 0: no sound
    int expectedLastFrame;  // index of the frame that ends the recording; -1: none within 400
  } cases[] = {
      {"frame clock with the wall clock", 15, 0.05, -1, 300},
      {"no limit", 0, 0.05, -1, -1},
      {"wall clock ahead of lagging frame times", 15, 0.1, -1, 300},
      {"frame times ahead of the wall clock", 15, 0.025, -1, 600},
      {"counted from the sound's start", 15, 0.05, 2.0, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate, dir_.string());
    recorder->setMaximumDuration(c.maximum);
    recorder->setConversionSettingsForTesting({});  // the export is not what this is about
    recorder->startRecording();
    EXPECT_EQ(capturer_->observerCount(), 1u);
    const double v0 = 100.0;
    if (c.soundLead >= 0) {
      sound(recorder.get(), v0 - c.soundLead, 0.01);
      clock_.advance(seconds(c.soundLead * c.wallPerFrame / 0.05));
    }
    int last = -1;
    for (int i = 0; i <= 700; ++i) {
      frame(recorder.get(), v0 + i * 0.05);
      if (recorder->state() != PXRecorderStateRecording) {
        last = i;
        break;
      }
      clock_.advance(seconds(c.wallPerFrame));
    }
    EXPECT_EQ(last, c.expectedLastFrame);
    // A completed recording reports once (here a failure: there is nothing to export with); a
    // cancelled one delivers nothing. Cancelling a completed one could race its export's report.
    const bool completed = last >= 0;
    if (!completed)
      recorder->cancelRecording();
    EXPECT_EQ(capturer_->observerCount(), 0u);
    ASSERT_TRUE(finish(recorder));
    EXPECT_EQ(delegate.failures, completed ? 1 : 0);
    EXPECT_TRUE(delegate.movies.empty());
  }
}

// A camera that stalls during a recording: no frame comes to run the frame check, so the
// main thread ends the recording on time, with what it holds or with a failure when it holds no
// picture; either way the recorder lets go of the capturer and is free for the next movie.
TEST_F(PXRecorderQTTest, AStalledCameraEndsTheRecordingOnTimeAnyway) {
  struct Case {
    const char* name;
    int frames;  // delivered 0.05 s apart from the start, then nothing
    bool sound;  // a sound buffer at the start
    bool movie;  // a movie (else a failure) is reported
  } cases[] = {
      {"stalls after half a second", 10, true, true},
      {"never delivers a frame", 0, false, false},
      {"only sound arrives", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate, dir_.string());
    recorder->setMaximumDuration(2);
    recorder->startRecording();
    if (c.sound)
      sound(recorder.get(), 50.0, 0.05);
    for (int i = 0; i < c.frames; ++i) {
      frame(recorder.get(), 50.0 + i * 0.05);
      loop_.advance(seconds(0.05));
    }
    // Still within the limit: nothing ends.
    loop_.advance(seconds(1.0));
    EXPECT_EQ(recorder->state(), PXRecorderStateRecording);
    // Past the limit, and past the time that counts as a stall.
    loop_.advance(seconds(1.0 + PXRecorderQT::kStalledCameraTime + 0.3));
    EXPECT_NE(recorder->state(), PXRecorderStateRecording);
    EXPECT_EQ(capturer_->observerCount(), 0u);
    ASSERT_TRUE(finish(recorder));
    EXPECT_EQ(delegate.movies.size(), c.movie ? 1u : 0u);
    EXPECT_EQ(delegate.failures, c.movie ? 0 : 1);
  }
  EXPECT_TRUE(log_.contains("completing the movie with what was recorded"));
  EXPECT_TRUE(log_.contains("No frames recorded; the movie failed"));
}

// Without a limit a recording still cannot grow without bound: at the cap of what one recording
// may hold, the movie completes with what it holds.
TEST_F(PXRecorderQTTest, ARecordingWithoutALimitCompletesAtTheSizeCap) {
  EXPECT_EQ(PXRecorderQT::kMaximumRecordingBytes, uint64_t(64) << 20);
  auto recorder = makeRecorder(0);
  recorder->setMaximumRecordingBytesForTesting(40000);
  recorder->startRecording();
  int frames = 0;
  for (; frames < 2000 && recorder->state() == PXRecorderStateRecording; ++frames) {
    frame(recorder.get(), 10.0 + frames * 0.05, kPixelFormatYUVS, uint8_t(frames));
    sound(recorder.get(), 10.0 + frames * 0.05, 0.05);
    loop_.advance(seconds(0.05));
  }
  EXPECT_NE(recorder->state(), PXRecorderStateRecording);
  // 0.05 s of 48 kHz stereo floats is 19200 bytes: the cap falls within the third frame's sound.
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(capturer_->observerCount(), 0u);
  ASSERT_TRUE(finish(recorder));
  ASSERT_EQ(delegate_.movies.size(), 1u);
  EXPECT_TRUE(log_.contains("Movie reached the recording size limit"));
}

TEST_F(PXRecorderQTTest, StartStopAndCancelChangeOnlyWhatTheirStateAllows) {
  auto recorder = makeRecorder(15);
  recorder->stopAndCompleteRecording();  // before the start: a failure report
  EXPECT_EQ(delegate_.failures, 1);
  EXPECT_EQ(recorder->state(), PXRecorderStateIdle);
  recorder->startRecording();
  recorder->startRecording();
  EXPECT_EQ(capturer_->observerCount(), 1u);
  EXPECT_EQ(recorder->state(), PXRecorderStateRecording);
  recorder->cancelRecording();
  EXPECT_EQ(capturer_->observerCount(), 0u);
  frame(recorder.get(), 1.0);  // refused
  recorder->stopAndCompleteRecording();
  recorder->startRecording();
  EXPECT_EQ(recorder->state(), PXRecorderStateCancelled);
  EXPECT_EQ(capturer_->observerCount(), 0u);
  ASSERT_TRUE(finish(recorder));
  EXPECT_EQ(delegate_.failures, 1);
  EXPECT_TRUE(delegate_.movies.empty());
}

// ---- sound and picture --------------------------------------------------------------------------

TEST_F(PXRecorderQTTest, SoundIsLinedUpWithTheFirstFrame) {
  // The tone sounds from the moment the first frame was taken; the rest is silence.
  struct Case {
    const char* name;
    double soundStart;  // relative to the first frame
    int channels;
    uint32_t pixelFormat;
  } cases[] = {
      {"sound 0.3 s early is cut", -0.3, 2, kPixelFormatYUVS},
      {"sound 0.5 s late is padded", 0.5, 2, kPixelFormatYUVS},
      {"mono is heard on both sides", 0.0, 1, kPixelFormatYUVS},
      {"four channels keep the first two", 0.0, 4, kPixelFormatYUVS},
      {"an ARGB camera", -0.3, 2, kPixelFormatARGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate, dir_.string());
    recorder->setMaximumDuration(3);
    recorder->startRecording();
    const double v0 = 50.0;
    if (c.soundStart < 0)
      sound(recorder.get(), v0 + c.soundStart, -c.soundStart, c.channels);
    const double toneStart = std::max(0.0, c.soundStart);
    // Sound arrives along with the pictures, as it does from a capturer.
    for (int i = 0; recorder->state() == PXRecorderStateRecording && i < 100; ++i) {
      if (i * 0.05 >= toneStart - 1e-9)
        sound(recorder.get(), v0 + i * 0.05, 0.05, c.channels, true);
      frame(recorder.get(), v0 + i * 0.05, c.pixelFormat, i < 20 ? 60 : 180);
      clock_.advance(seconds(0.05));
    }
    ASSERT_TRUE(finish(recorder));
    ASSERT_EQ(delegate.movies.size(), 1u);
    mt::MovieProbe probe = mt::probeMovie(*delegate.movies[0]);
    EXPECT_NEAR(mt::soundOnset(probe.left, probe.sampleRate, 0.3f), toneStart, 0.03);
    EXPECT_NEAR(mt::soundOnset(probe.right, probe.sampleRate, 0.3f), toneStart, 0.03);
    EXPECT_NEAR(probe.audioDuration, probe.videoDuration, 0.1);
    // The camera's picture: dark for the first second, bright after it.
    ASSERT_GE(probe.frameLuma.size(), 30u);
    EXPECT_LT(probe.frameLuma[5], 80);
    EXPECT_GT(probe.frameLuma[25], 150);
    ASSERT_TRUE(delegate.thumbnail);
  }
}

// ---- the temporary file -------------------------------------------------------------------------

TEST_F(PXRecorderQTTest, ANameThatIsTakenIsNeitherFollowedNorTruncated) {
  for (bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "symbolic link" : "file");
    RecordingDelegate delegate;
    auto recorder = PXRecorderQT::initWithCapturer(capturer_, &delegate, dir_.string());
    recorder->setMaximumDuration(1);
    // Every name the export could pick in the next minute is taken.
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "precious";
    const int32_t now =
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             978307200);
    std::vector<fs::path> planted;
    for (int32_t s = now - 1; s < now + 60; ++s) {
      fs::path p = PXRecorderQT::temporaryMoviePath(dir_.string(), recorder->hash(), s);
      if (asLink)
        fs::create_symlink(target, p);
      else
        std::ofstream(p) << "someone's";
      planted.push_back(p);
    }
    recorder->startRecording();
    for (int i = 0; recorder->state() == PXRecorderStateRecording && i < 100; ++i) {
      frame(recorder.get(), 10 + i * 0.05);
      clock_.advance(seconds(0.05));
    }
    ASSERT_TRUE(finish(recorder));
    EXPECT_EQ(delegate.movies.size(), 1u);  // written under a name of its own instead
    auto contents = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(contents(target), "precious");
    for (const fs::path& p : planted) {
      EXPECT_EQ(fs::is_symlink(p), asLink) << p;
      if (!asLink) {
        EXPECT_EQ(contents(p), "someone's") << p;
      }
    }
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
              planted.size() + 1);  // and that one is gone again
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// ---- a cancel while the export runs -------------------------------------------------------------

class UnitDelegate : public SNSurveillanceUnitDelegate {
 public:
  void surveillanceUnitDidRecordMovie(SNSurveillanceUnit*, SNData movie, SNData) override {
    movies.push_back(std::move(movie));
  }
  std::vector<SNData> movies;
};

TEST_F(PXRecorderQTTest, ACancelDuringTheExportReachesNoDelegate) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while exporting" : "left to finish");
    UnitDelegate unitDelegate;
    auto unit = std::make_unique<SNSurveillanceUnit>("cam", 0.5f, &unitDelegate);
    auto link = PXRecorderQT::recorderForUnit(capturer_, unit.get(), dir_.string());
    link->setMaximumDuration(1);
    link->startRecording();
    ASSERT_EQ(capturer_->observerCount(), 1u);
    auto recorder = std::dynamic_pointer_cast<PXRecorderQT>(capturer_->observer(0));
    ASSERT_TRUE(recorder);
    for (int i = 0; recorder->state() == PXRecorderStateRecording && i < 100; ++i) {
      frame(recorder.get(), 10 + i * 0.05);
      clock_.advance(seconds(0.05));
    }
    ASSERT_EQ(recorder->state(), PXRecorderStateCompleting);  // the export has started
    if (cancel) {
      // What the unit does when surveillance stops: cancel, drop the recorder, and go.
      link->cancelRecording();
    } else {
      ASSERT_TRUE(
          loop_.runUntil([&] { return !unitDelegate.movies.empty(); }, std::chrono::seconds(60)));
    }
    link.reset();
    unit.reset();
    ASSERT_TRUE(finish(recorder));
    EXPECT_EQ(unitDelegate.movies.size(), cancel ? 0u : 1u);
  }
}

}  // namespace
