// Records one short movie from a running camera capturer for an alert event. The recorder
// registers itself as a capture observer, so it receives every camera frame with its timing on the
// video capture thread and, because it takes sound, makes the capturer run the sound input. Frames
// go into an in-memory movie as JPEG images and sound as stereo float samples. When the maximum
// length is reached the recorder stops, lines the sound up with the first frame, exports an
// MPEG-4 file on a background thread and hands the file's bytes and a 100 x 100 JPEG thumbnail of
// the first frame to its delegate on the main thread. A recording cancelled before it completes
// delivers nothing.
//
//   auto recorder = PXRecorderQT::initWithCapturer(capturer, delegate);
//   recorder->setMaximumDuration(15);
//   recorder->startRecording();          // main thread
//
// Threads: start, stop, cancel, the report and the teardown run on the main thread; frames arrive
// on the capturer's video thread and sound on its sound thread; the export runs on a thread of its
// own, which keeps the recorder alive until it ends. Lock order: the capturer's lock, then the
// recorder's. The recorder never calls the capturer while it holds its own lock, so stopping the
// sound input (which joins the sound thread) cannot wait for a sound callback that waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/surveillance/PXCaptureObserver.h"
#include "platform/image/ArgbImage.h"
#include "platform/media/MediaTime.h"
#include "platform/media/Movie.h"
#include "platform/media/MovieExport.h"
#include "platform/runloop/RunLoop.h"

class PXCapturer;
class PXRecorderQT;
class SNSurveillanceUnit;
class SNSurveillanceUnitRecorder;

namespace tollan {
class ExclusiveFile;
}

// Encoded bytes (an MPEG-4 movie, a JPEG thumbnail), shared read-only; null means none.
using PXRecorderData = std::shared_ptr<const std::vector<uint8_t>>;

class PXRecorderDelegate {
 public:
  virtual ~PXRecorderDelegate() = default;
  // The movie's bytes, and the first frame's thumbnail or none.
  virtual void recorderDidRecordMovie(PXRecorderQT* /*recorder*/,
                                      PXRecorderData /*movie*/,
                                      PXRecorderData /*thumbnail*/) {}
  virtual void recorderDidFailToRecordMovie(PXRecorderQT* /*recorder*/) {}
};

enum PXRecorderState : int32_t {
  PXRecorderStateIdle = 0,        // made, not started
  PXRecorderStateRecording = 1,   // registered with the capturer, appending samples
  PXRecorderStateCompleting = 2,  // unregistered, post-processing and exporting
  PXRecorderStateCancelled = 3,   // cancelled; unregistered
};

class PXRecorderQT : public PXCaptureObserver, public std::enable_shared_from_this<PXRecorderQT> {
 public:
  static constexpr double kDefaultMaximumDuration = 15.0;
  static constexpr int kThumbnailSide = 100;
  static constexpr double kThumbnailCompressionFactor = 0.65;
  // The platform's normal codec quality, used for the movie's JPEG frames.
  static constexpr int kFrameCodecQuality = 512;
  // What one recording may hold in memory, pictures and sound together, whatever its maximum
  // length (also with none): 64 MiB, about 45 s of 640 x 480 at 20 frames a second with sound.
  // Reaching it completes the movie.
  static constexpr uint64_t kMaximumRecordingBytes = uint64_t(64) << 20;
  // The main-thread check that ends a recording on time when the camera stalls: how often it
  // runs, and how long without a frame counts as a stall.
  static constexpr double kDurationCheckInterval = 0.25;
  static constexpr double kStalledCameraTime = 1.0;

  // The two export settings sets, tried in this order.
  static const tollan::MovieExportSettings _kConversionSettings_H264_640x480;
  static const tollan::MovieExportSettings _kConversionSettings_MPG4_640x480;

  // Where the temporary movie files go unless a recorder is told otherwise.
  static constexpr const char* kTemporaryDirectory = "/var/tmp";

  // Neither the capturer nor the delegate is owned. The delegate's owner clears it with
  // setDelegate(nullptr) before it goes; a result is never delivered to a cleared delegate.
  // The movie is made in `temporaryDirectory` (tests give a folder of their own).
  static std::shared_ptr<PXRecorderQT> initWithCapturer(
      const std::shared_ptr<PXCapturer>& capturer,
      PXRecorderDelegate* delegate,
      std::string temporaryDirectory = kTemporaryDirectory);
  ~PXRecorderQT() override;
  PXRecorderQT(const PXRecorderQT&) = delete;
  PXRecorderQT& operator=(const PXRecorderQT&) = delete;

  // A recorder that reports to a surveillance unit, as the unit's recorder parts make it.
  static std::shared_ptr<SNSurveillanceUnitRecorder> recorderForUnit(
      std::shared_ptr<PXCapturer> capturer,
      SNSurveillanceUnit* unit,
      std::string temporaryDirectory = kTemporaryDirectory);

  void setDelegate(PXRecorderDelegate* delegate);
  // Seconds; 0 switches the limit off.
  void setMaximumDuration(double seconds);
  void startRecording();
  void stopAndCompleteRecording();
  void cancelRecording();

  PXRecorderState state() const;
  // Identifies the recorder in its temporary file names.
  int32_t hash() const;

  // "<directory>/tollan_capture_<hash><seconds since 2001-01-01 00:00:00 UTC>".
  static std::string temporaryMoviePath(const std::string& directory,
                                        int32_t hash,
                                        int32_t referenceSeconds);
  // For tests: the settings sets the export tries, in order, in place of the two above.
  void setConversionSettingsForTesting(std::vector<tollan::MovieExportSettings> settings);
  // For tests: a smaller cap than kMaximumRecordingBytes.
  void setMaximumRecordingBytesForTesting(uint64_t bytes);

  // PXCaptureObserver.
  bool acceptsImmutableFramesFromCapturer(PXCapturer* capturer) override;
  void capturerWillStart(PXCapturer* capturer) override;
  void capturerDidStop(PXCapturer* capturer) override;
  void capturerDidCaptureAudioBuffer(PXCapturer* capturer,
                                     const PXAudioSampleBuffer& buffer) override;
  bool implementsCapturerDidCaptureAudioBuffer() const override { return true; }
  void capturerDidCaptureVideoFrame(PXCapturer* capturer,
                                    const PXPixelBuffer& frame,
                                    const PXSampleBuffer& buffer) override;

 private:
  PXRecorderQT(const std::shared_ptr<PXCapturer>& capturer,
               PXRecorderDelegate* delegate,
               std::string temporaryDirectory);

  void _fail();
  void _movieMaxDurationReached();
  void _movieCapacityReached();
  void _durationTimerDidFire();
  void _countRecordedBytes(uint64_t bytes);
  void _durationCheckWithCurrentTime(const tollan::MediaTime& time);
  void _addCVImageBufferToMovie(const PXPixelBuffer& frame, bool isFirstFrame, double duration);
  void _processImageIntoThumbnail(const tollan::ImageRef& image);
  void _createMovie();
  void _createSoundtrackIfNeededWithSampleFrequency(int sampleRate);
  bool _attachMovieToCurrentThread();
  bool _detachMovieFromCurrentThread();
  void _disposeOfMovieResources();
  void _postProcessMovie();
  void _postProcessMovieComplete(PXRecorderData movie);
  void _adjustAudioTrack();
  void _convertMovie();
  bool _convertMovie(const tollan::MovieExportSettings& settings,
                     int format,
                     tollan::ExclusiveFile* file);

  PXRecorderDelegate* delegate_;
  std::weak_ptr<PXCapturer> capturer_;
  const std::string temporaryDirectory_;
  std::unique_ptr<tollan::Movie> movie_;
  tollan::MediaTime videoStartTime_ = tollan::MediaTime::indefinite();
  tollan::MediaTime audioStartTime_ = tollan::MediaTime::indefinite();
  std::optional<tollan::Clock::TimePoint> startDate_;
  PXRecorderState state_ = PXRecorderStateIdle;
  double maxDuration_ = kDefaultMaximumDuration;
  PXRecorderData thumbnailData_;
  // When startRecording ran, and when the last frame arrived (the loop's clock).
  std::optional<tollan::Clock::TimePoint> recordingStartDate_;
  std::optional<tollan::Clock::TimePoint> lastFrameDate_;
  uint64_t recordedBytes_ = 0;
  uint64_t maximumRecordingBytes_ = kMaximumRecordingBytes;
  bool capacityReported_ = false;
  // Main thread only: ends the recording on time when no frames come to do it.
  // Held by pointer: the recorder may end on the export thread, and the timer must go on the main.
  std::unique_ptr<tollan::Timer> durationTimer_;

  tollan::RunLoop& loop_;
  // The recorder lock: frames, sound, the state changes of stop and cancel, the maximum length,
  // movie creation and the delegate report.
  mutable std::mutex lock_;
  std::vector<tollan::MovieExportSettings> conversionSettings_;
  std::vector<float> interleaved_;  // sound thread's scratch
  bool soundRateMismatchLogged_ = false;
};
