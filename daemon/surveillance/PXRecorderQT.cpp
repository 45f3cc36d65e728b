#include "daemon/surveillance/PXRecorderQT.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/surveillance/PXCapturer.h"
#include "daemon/surveillance/PXCapturerQT.h"
#include "daemon/surveillance/SNSurveillanceUnit.h"
#include "foundation/logging/KVLog.h"
#include "platform/image/ArgbImage.h"
#include "platform/image/Jpeg.h"
#include "platform/media/ExclusiveFile.h"
#include "platform/media/MovieJpeg.h"
#include "platform/runloop/ReleaseSoon.h"
#include "platform/thread/Thread.h"

using tollan::MediaTime;
using tollan::Movie;
using tollan::MovieExportSettings;

namespace {

constexpr uint32_t kExportTypeMPEG4 = tollan::fourCharCode('m', 'p', 'g', '4');
// 2001-01-01 00:00:00 UTC in Unix time: the platform's reference date.
constexpr int64_t kReferenceDateUnixSeconds = 978307200;

// Each pixel-format path says once per process which way frames go into the movie.
std::atomic<bool> gLoggedYuvs{false};
std::atomic<bool> gLoggedArgb{false};
std::atomic<bool> gLoggedCI{false};

MovieExportSettings conversionSettings(const char* encoder,
                                       const char* preset,
                                       int sampleRate,
                                       int bitRate) {
  MovieExportSettings s;
  s.brand = "mp42";
  s.videoEncoder = encoder;
  s.width = 640;
  s.height = 480;
  s.frameRate = 15;
  s.keyFrameInterval = 24;
  s.videoBytesPerSecond = 32000;
  // The export runs beside up to three cameras' capture and motion detection: a fast preset and
  // two encoder threads keep a 15 s movie near one second of processor time.
  s.videoPreset = preset;
  s.videoThreads = 2;
  s.audioEncoder = "aac";
  s.audioChannels = 2;
  s.audioSampleRate = sampleRate;
  s.audioBitRate = bitRate;
  s.streamingHints = true;
  s.hintPacketSize = 1450;
  s.hintPacketDurationMs = 100;
  return s;
}

MediaTime nanoseconds(int64_t ns) {
  return MediaTime{ns, 1000000000, 0};
}

int32_t secondsSinceReferenceDate() {
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return static_cast<int32_t>(unix - kReferenceDateUnixSeconds);
}

// Forwards a recorder's reports to the surveillance unit that owns this link. The recorder may
// outlive the link (its export keeps it alive), so the link clears itself as the delegate first.
class PXRecorderUnitLink : public SNSurveillanceUnitRecorder, public PXRecorderDelegate {
 public:
  PXRecorderUnitLink(const std::shared_ptr<PXCapturer>& capturer,
                     SNSurveillanceUnit* unit,
                     std::string temporaryDirectory)
      : unit_(unit),
        recorder_(PXRecorderQT::initWithCapturer(capturer, this, std::move(temporaryDirectory))) {}
  ~PXRecorderUnitLink() override { recorder_->setDelegate(nullptr); }

  void setMaximumDuration(double seconds) override { recorder_->setMaximumDuration(seconds); }
  void startRecording() override { recorder_->startRecording(); }
  void cancelRecording() override { recorder_->cancelRecording(); }

  void recorderDidRecordMovie(PXRecorderQT*,
                              PXRecorderData movie,
                              PXRecorderData thumbnail) override {
    unit_->recorderDidRecordMovie(this, std::move(movie), std::move(thumbnail));
  }
  void recorderDidFailToRecordMovie(PXRecorderQT*) override {
    unit_->recorderDidFailToRecordMovie(this);
  }

 private:
  SNSurveillanceUnit* unit_;
  std::shared_ptr<PXRecorderQT> recorder_;
};

}  // namespace

const MovieExportSettings PXRecorderQT::_kConversionSettings_H264_640x480 =
    conversionSettings("libx264", "ultrafast", 24000, 56000);
const MovieExportSettings PXRecorderQT::_kConversionSettings_MPG4_640x480 =
    conversionSettings("mpeg4", "", 44100, 64000);

std::shared_ptr<PXRecorderQT> PXRecorderQT::initWithCapturer(
    const std::shared_ptr<PXCapturer>& capturer,
    PXRecorderDelegate* delegate,
    std::string temporaryDirectory) {
  return std::shared_ptr<PXRecorderQT>(
      new PXRecorderQT(capturer, delegate, std::move(temporaryDirectory)));
}

std::shared_ptr<SNSurveillanceUnitRecorder> PXRecorderQT::recorderForUnit(
    std::shared_ptr<PXCapturer> capturer,
    SNSurveillanceUnit* unit,
    std::string temporaryDirectory) {
  return std::make_shared<PXRecorderUnitLink>(capturer, unit, std::move(temporaryDirectory));
}

PXRecorderQT::PXRecorderQT(const std::shared_ptr<PXCapturer>& capturer,
                           PXRecorderDelegate* delegate,
                           std::string temporaryDirectory)
    : delegate_(delegate),
      capturer_(capturer),
      temporaryDirectory_(std::move(temporaryDirectory)),
      loop_(tollan::RunLoop::main()),
      conversionSettings_{_kConversionSettings_H264_640x480, _kConversionSettings_MPG4_640x480} {}

PXRecorderQT::~PXRecorderQT() {
  // The last reference goes on the main thread (the export hands its own back there), or on a
  // capture thread that still walked an observer list holding the recorder. Either way nobody else
  // can reach the movie now, so it is freed here rather than waiting for the main thread, which
  // may itself be joining that capture thread. A registered recorder is kept alive by its
  // capturer, so there is nothing left to unregister.
  _disposeOfMovieResources();
  thumbnailData_.reset();
  startDate_.reset();
  // A timer belongs to the main thread; it is normally gone already (stop and cancel end it).
  if (durationTimer_ && !loop_.isCurrentThread())
    tollan::releaseSoon(std::move(durationTimer_), loop_);
  KVLogTrace(TDRecorder, "dealloc");
}

void PXRecorderQT::setDelegate(PXRecorderDelegate* delegate) {
  std::lock_guard<std::mutex> lock(lock_);
  delegate_ = delegate;
}

void PXRecorderQT::setMaximumDuration(double seconds) {
  std::lock_guard<std::mutex> lock(lock_);
  maxDuration_ = seconds;
}

PXRecorderState PXRecorderQT::state() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}

int32_t PXRecorderQT::hash() const {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(this));
}

std::string PXRecorderQT::temporaryMoviePath(const std::string& directory,
                                             int32_t hash,
                                             int32_t referenceSeconds) {
  char name[64];
  std::snprintf(name, sizeof(name), "tollan_capture_%i%i", hash, referenceSeconds);
  return directory + "/" + name;
}

void PXRecorderQT::setConversionSettingsForTesting(std::vector<MovieExportSettings> settings) {
  std::lock_guard<std::mutex> lock(lock_);
  conversionSettings_ = std::move(settings);
}

void PXRecorderQT::setMaximumRecordingBytesForTesting(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  maximumRecordingBytes_ = bytes;
}

// ---- control (main thread) ---------------------------------------------------------------------

void PXRecorderQT::startRecording() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (state_ != PXRecorderStateIdle)
      return;
    KVLogInfo(TDRecorder, "Starting movie recording...");
    videoStartTime_ = MediaTime::indefinite();
    audioStartTime_ = MediaTime::indefinite();
  }
  _createMovie();
  _detachMovieFromCurrentThread();
  {
    std::lock_guard<std::mutex> lock(lock_);
    state_ = PXRecorderStateRecording;
    recordingStartDate_ = loop_.now();
    lastFrameDate_.reset();
    recordedBytes_ = 0;
    capacityReported_ = false;
  }
  // Frames end a recording only while they arrive; this check ends it when they do not.
  durationTimer_ = std::make_unique<tollan::Timer>(loop_);
  std::weak_ptr<PXRecorderQT> weak = shared_from_this();
  durationTimer_->startRepeating(tollan::seconds(kDurationCheckInterval), [weak] {
    if (auto self = weak.lock())
      self->_durationTimerDidFire();
  });
  if (auto capturer = capturer_.lock())
    capturer->addObserver(shared_from_this());
}

void PXRecorderQT::stopAndCompleteRecording() {
  PXRecorderState state;
  {
    std::lock_guard<std::mutex> lock(lock_);
    state = state_;
    if (state == PXRecorderStateRecording) {
      KVLogTrace(TDRecorder, "Completed movie recording, post-processing...");
      // Samples are refused from here on: every callback checks the state under this lock.
      state_ = PXRecorderStateCompleting;
    }
  }
  if (state == PXRecorderStateIdle) {
    _fail();
    return;
  }
  if (state != PXRecorderStateRecording)
    return;
  durationTimer_.reset();
  // Outside the lock: unregistering stops the sound input, which joins a sound thread that may be
  // waiting for this lock.
  if (auto capturer = capturer_.lock())
    capturer->removeObserver(shared_from_this());
  _postProcessMovie();
}

void PXRecorderQT::cancelRecording() {
  KVLogInfo(TDRecorder, "Canceling movie recording...");
  PXRecorderState previous;
  {
    std::lock_guard<std::mutex> lock(lock_);
    previous = state_;
    state_ = PXRecorderStateCancelled;
  }
  durationTimer_.reset();
  if (previous == PXRecorderStateRecording) {
    if (auto capturer = capturer_.lock())
      capturer->removeObserver(shared_from_this());
  }
}

void PXRecorderQT::_fail() {
  PXRecorderDelegate* delegate;
  {
    std::lock_guard<std::mutex> lock(lock_);
    delegate = delegate_;
  }
  if (delegate)
    delegate->recorderDidFailToRecordMovie(this);
}

void PXRecorderQT::_movieMaxDurationReached() {
  stopAndCompleteRecording();
}

void PXRecorderQT::_movieCapacityReached() {
  if (state() != PXRecorderStateRecording)
    return;
  KVLogInfo(TDRecorder, "Movie reached the recording size limit (%llu bytes); completing",
            static_cast<unsigned long long>(maximumRecordingBytes_));
  stopAndCompleteRecording();
}

// The frame clock cannot end a recording whose camera has stalled: the frames that would carry
// it never come, the recorder stays busy and the unit's controller refuses every later movie.
// Past the maximum length on the wall clock, with no frame for kStalledCameraTime, the recording
// ends here with what it holds, or fails when it holds no picture.
void PXRecorderQT::_durationTimerDidFire() {
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (state_ != PXRecorderStateRecording || maxDuration_ == 0)
      return;
    const tollan::Clock::TimePoint now = loop_.now();
    const tollan::Clock::TimePoint since = startDate_ ? *startDate_ : *recordingStartDate_;
    if (tollan::toSeconds(now - since) < maxDuration_)
      return;
    if (lastFrameDate_ && tollan::toSeconds(now - *lastFrameDate_) < kStalledCameraTime)
      return;  // frames arrive: their own check decides, with both clocks
    complete = movie_ && !movie_->images().empty();
  }
  if (complete) {
    KVLogWarning(TDRecorder, "No frames for %.1fs; completing the movie with what was recorded",
                 kStalledCameraTime);
    stopAndCompleteRecording();
    return;
  }
  KVLogError(TDRecorder, "No frames recorded; the movie failed");
  {
    std::lock_guard<std::mutex> lock(lock_);
    state_ = PXRecorderStateCompleting;
  }
  durationTimer_.reset();
  // Outside the lock, as for a stop: unregistering joins the sound thread.
  if (auto capturer = capturer_.lock())
    capturer->removeObserver(shared_from_this());
  _disposeOfMovieResources();
  _fail();
}

// Under the recorder lock. The cap holds with or without a maximum length.
void PXRecorderQT::_countRecordedBytes(uint64_t bytes) {
  recordedBytes_ += bytes;
  if (recordedBytes_ < maximumRecordingBytes_ || capacityReported_)
    return;
  capacityReported_ = true;
  // Queued, not waited for, as the duration check's request is.
  loop_.post([self = shared_from_this()] { self->_movieCapacityReached(); });
}

// ---- the movie --------------------------------------------------------------------------------

void PXRecorderQT::_createMovie() {
  if (!loop_.isCurrentThread()) {
    KVLogCritical(TDRecorder,
                  "Serious application error: _createMovie should not be called from a "
                  "non-main thread!");
  }
  std::lock_guard<std::mutex> lock(lock_);
  movie_ = std::make_unique<Movie>();
  movie_->attachToCurrentThread();
}

bool PXRecorderQT::_attachMovieToCurrentThread() {
  if (!movie_ || !movie_->attachToCurrentThread()) {
    KVLogError(TDRecorder, "Couldn't attach movie to current thread");
    return false;
  }
  return true;
}

bool PXRecorderQT::_detachMovieFromCurrentThread() {
  if (!movie_ || !movie_->detachFromCurrentThread()) {
    KVLogError(TDRecorder, "Couldn't detach movie from current thread");
    return false;
  }
  return true;
}

void PXRecorderQT::_disposeOfMovieResources() {
  std::unique_ptr<Movie> movie;
  {
    std::lock_guard<std::mutex> lock(lock_);
    movie = std::move(movie_);
  }
  // Freed outside the lock: a recording holds many megabytes of frames.
  movie.reset();
}

void PXRecorderQT::_createSoundtrackIfNeededWithSampleFrequency(int sampleRate) {
  if (!movie_->hasSoundTrack())
    movie_->createSoundTrack(sampleRate);
}

// ---- capture callbacks ------------------------------------------------------------------------

bool PXRecorderQT::acceptsImmutableFramesFromCapturer(PXCapturer*) {
  return true;
}

void PXRecorderQT::capturerWillStart(PXCapturer*) {}

void PXRecorderQT::capturerDidStop(PXCapturer*) {}

void PXRecorderQT::capturerDidCaptureVideoFrame(PXCapturer*,
                                                const PXPixelBuffer& frame,
                                                const PXSampleBuffer& buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != PXRecorderStateRecording || !movie_)
    return;
  const MediaTime time = nanoseconds(buffer.presentationTime);
  if (!startDate_)
    startDate_ = loop_.now();
  lastFrameDate_ = loop_.now();
  bool isFirstFrame = false;
  if (videoStartTime_.isIndefinite()) {
    videoStartTime_ = time;
    isFirstFrame = true;
  }
  if (!_attachMovieToCurrentThread())
    return;
  // The movie's time 0 is the first frame; each frame goes at its own presentation time, so a
  // frame the camera dropped leaves the previous one showing and keeps sound and picture in step.
  movie_->setCurrentTime(subtract(time, videoStartTime_));
  _addCVImageBufferToMovie(frame, isFirstFrame, nanoseconds(buffer.duration).seconds());
  _detachMovieFromCurrentThread();
  _durationCheckWithCurrentTime(time);
}

void PXRecorderQT::_addCVImageBufferToMovie(const PXPixelBuffer& frame,
                                            bool isFirstFrame,
                                            double duration) {
  if (!frame.data || frame.width <= 0 || frame.height <= 0)
    return;
  const int quality = tollan::movieJpegQuality(kFrameCodecQuality);
  tollan::MovieImageData jpeg;
  if (frame.pixelFormat == tollan::kPixelFormatYUVS) {
    if (!gLoggedYuvs.exchange(true))
      KVLogError(TDRecorder, "Using YUVS");
    // Straight from the camera's YCbCr: no ARGB frame is made except for the thumbnail.
    jpeg = tollan::encodeYuyvJpeg(frame.data, frame.width, frame.height, quality);
    if (isFirstFrame) {
      _processImageIntoThumbnail(
          PXCapturerQT::imageFromFrame(frame.data, PXCaptureYUVS, frame.width, frame.height));
    }
  } else if (frame.pixelFormat == tollan::kPixelFormatARGB) {
    if (!gLoggedArgb.exchange(true))
      KVLogError(TDRecorder, "Using ARGB");
    jpeg = tollan::encodeJpeg(frame.data, frame.width, frame.height, quality);
    if (isFirstFrame) {
      _processImageIntoThumbnail(
          PXCapturerQT::imageFromFrame(frame.data, PXCaptureARGB8888, frame.width, frame.height));
    }
  } else {
    // The capture layer delivers only the two formats above; there is no general image maker
    // to fall back on, so such a frame stays out of the movie.
    if (!gLoggedCI.exchange(true))
      KVLogError(TDRecorder, "Using CI");
    return;
  }
  if (jpeg) {
    const uint64_t bytes = jpeg->size();
    movie_->addImage(std::move(jpeg), frame.width, frame.height, duration);
    _countRecordedBytes(bytes);
  }
}

void PXRecorderQT::_processImageIntoThumbnail(const tollan::ImageRef& image) {
  thumbnailData_.reset();
  if (image && image->width > 0 && image->height > 0) {
    tollan::ArgbImage thumbnail = tollan::aspectFillThumbnail(*image, kThumbnailSide);
    thumbnailData_ =
        tollan::encodeJpeg(thumbnail, tollan::jpegQualityFromFactor(kThumbnailCompressionFactor));
  }
  if (!thumbnailData_)
    KVLogError(TDRecorder, "Thumbnail data generation did fail");
}

void PXRecorderQT::_durationCheckWithCurrentTime(const MediaTime& time) {
  if (maxDuration_ == 0 || !startDate_)
    return;
  if (tollan::toSeconds(loop_.now() - *startDate_) < maxDuration_)
    return;
  const MediaTime start = audioStartTime_.isIndefinite() ? videoStartTime_ : audioStartTime_;
  const MediaTime end = add(start, MediaTime::fromSeconds(maxDuration_, 1000000000));
  if (compare(time, end) < 0)
    return;
  // Queued, not waited for: this (capture) thread holds the capturer's lock, and the main thread
  // takes the recorder's lock.
  loop_.post([self = shared_from_this()] { self->_movieMaxDurationReached(); });
}

void PXRecorderQT::capturerDidCaptureAudioBuffer(PXCapturer*, const PXAudioSampleBuffer& buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != PXRecorderStateRecording || !movie_)
    return;
  if (!startDate_)
    startDate_ = loop_.now();
  if (audioStartTime_.isIndefinite())
    audioStartTime_ = nanoseconds(buffer.presentationTime);
  if (!_attachMovieToCurrentThread())
    return;
  const int n = buffer.frameCount;
  if (buffer.channels < 1 || !buffer.planes || buffer.sampleRate <= 0 || n < 0) {
    KVLogError(TDRecorder, "QTSoundDescriptionCreate Error: %i", -50);
    _detachMovieFromCurrentThread();
    return;
  }
  _createSoundtrackIfNeededWithSampleFrequency(buffer.sampleRate);
  if (buffer.sampleRate != movie_->soundSampleRate()) {
    // The track's time scale is the first buffer's rate; samples of another rate would play at
    // the wrong speed.
    if (!soundRateMismatchLogged_) {
      KVLogError(TDRecorder, "AddMediaSample2 Error: %i", -50);
      soundRateMismatchLogged_ = true;
    }
    _detachMovieFromCurrentThread();
    return;
  }
  // Stereo, one frame after the other. A single channel is heard on both sides; of more than two,
  // the first two are kept.
  const float* left = buffer.planes[0];
  const float* right = buffer.channels > 1 ? buffer.planes[1] : buffer.planes[0];
  interleaved_.resize(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    interleaved_[2 * i] = left[i];
    interleaved_[2 * i + 1] = right[i];
  }
  movie_->addSoundSamples(interleaved_.data(), n, 2);
  _detachMovieFromCurrentThread();
  _countRecordedBytes(uint64_t(n) * 2 * sizeof(float));
}

// ---- post-processing and export ---------------------------------------------------------------

void PXRecorderQT::_postProcessMovie() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Nobody else holds the movie now: the capture callbacks refuse samples once completing.
    if (_attachMovieToCurrentThread()) {
      movie_->insertSoundMediaIntoTrack();
      if (movie_->hasSoundTrack())
        _adjustAudioTrack();
      _detachMovieFromCurrentThread();
    }
  }
  // The thread holds the recorder until the export has reported.
  tollan::Thread("com.kelvane.tollan.movie-export", [self = shared_from_this()]() mutable {
    self->_convertMovie();
    // The last reference goes back to the main thread, where the recorder was made.
    tollan::RunLoop& loop = self->loop_;
    tollan::releaseSoon(std::move(self), loop);
  }).detach();
}

void PXRecorderQT::_adjustAudioTrack() {
  if (videoStartTime_.isIndefinite() || audioStartTime_.isIndefinite())
    return;
  const float d = static_cast<float>(subtract(videoStartTime_, audioStartTime_).seconds());
  const int64_t units = static_cast<int64_t>(d * Movie::kTimeScale);
  if (d > 0) {
    movie_->deleteSoundTrackHead(units);
  } else if (d < 0) {
    // Sound that began after the first frame is moved back into step with silence before it.
    movie_->insertSoundTrackSilence(-units);
  }
}

void PXRecorderQT::_convertMovie() {
  KVLogInfo(TDRecorder, "Starting conversion...");
  std::vector<MovieExportSettings> attempts;
  {
    std::lock_guard<std::mutex> lock(lock_);
    attempts = conversionSettings_;
  }
  if (!_attachMovieToCurrentThread()) {
    loop_.postAndWait([this] { _postProcessMovieComplete(nullptr); });
    return;
  }
  tollan::ExclusiveFile file;
  bool converted = false;
  for (const MovieExportSettings& settings : attempts) {
    if ((converted = _convertMovie(settings, kExportTypeMPEG4, &file)))
      break;
  }
  if (!converted) {
    KVLogError(TDRecorder, "Error: No usable conversion settings found");
    _detachMovieFromCurrentThread();
    loop_.postAndWait([this] { _postProcessMovieComplete(nullptr); });
    return;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bool read = file.readAll(bytes.get());
  _detachMovieFromCurrentThread();
  PXRecorderData movie = read ? std::move(bytes) : nullptr;
  loop_.postAndWait([this, movie] { _postProcessMovieComplete(movie); });
  file.remove();
}

bool PXRecorderQT::_convertMovie(const MovieExportSettings& settings,
                                 int format,
                                 tollan::ExclusiveFile* file) {
  if (static_cast<uint32_t>(format) != kExportTypeMPEG4)
    return false;
  const std::string path =
      temporaryMoviePath(temporaryDirectory_, hash(), secondsSinceReferenceDate());
  int error = file->create(path);
  if (error == EEXIST) {
    // Something already has the name, perhaps planted to make us write through it: it is left
    // alone, and the movie goes to a name of its own with the same prefix.
    error = file->createUnique(path);
  }
  if (error != 0) {
    KVLogError(TDRecorder, "Error during conversion (writing file): %s", std::strerror(error));
    return false;
  }
  std::string description;
  int rc = tollan::exportMovie(*movie_, settings, file->fd(), &description);
  if (rc != tollan::MovieExportErrorNone) {
    KVLogError(TDRecorder, "Error during conversion (writing file): %s", description.c_str());
    // Our own leftover would otherwise take the name the next attempt makes in the same second.
    file->remove();
    file->close();
    return false;
  }
  if (!file->exists()) {
    KVLogError(TDRecorder, "Destination file does not exist");
    file->close();
    return false;
  }
  KVLogTrace(TDRecorder, "Conversion complete");
  return true;
}

void PXRecorderQT::_postProcessMovieComplete(PXRecorderData movie) {
  // The movie's memory goes before the delegate hears of the result.
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (movie_)
      movie_->attachToCurrentThread();
  }
  _disposeOfMovieResources();
  PXRecorderDelegate* delegate;
  PXRecorderData thumbnail;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A recording cancelled meanwhile delivers nothing; its delegate may be gone.
    if (state_ != PXRecorderStateCompleting)
      return;
    delegate = delegate_;
    thumbnail = thumbnailData_;
  }
  if (!delegate)
    return;
  if (movie)
    delegate->recorderDidRecordMovie(this, std::move(movie), std::move(thumbnail));
  else
    delegate->recorderDidFailToRecordMovie(this);
}
