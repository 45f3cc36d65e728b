// Ties one sound source to an SNAudioAnalyzer: every batch of samples moves to the main thread,
// feeds the analyzer, and the delegate hears the level of each batch and the start and end of
// sound and of an alarm-system sound (a siren).
//
//   SNAudioDetector detector(this);      // this: an SNAudioDetectorDelegate
//   detector.startWithMicrophone();
//   ...
//   detector.stop();
//
// Use it on the main thread. A batch already on its way when stop() is called is dropped, also
// after a new start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/audio/SNAudioSource.h"

namespace tollan {
class RunLoop;
}
class SNAudioAnalyzer;
class SNAudioDetector;

// Every operation is optional: the defaults do nothing.
class SNAudioDetectorDelegate {
 public:
  virtual ~SNAudioDetectorDelegate() = default;
  virtual void audioDetectorDidUpdateSoundLevel(SNAudioDetector* /*detector*/, float /*level*/) {}
  virtual void audioDetectorDidStartDetectingAlarmSystem(SNAudioDetector* /*detector*/) {}
  virtual void audioDetectorDidStopDetectingAlarmSystem(SNAudioDetector* /*detector*/) {}
  virtual void audioDetectorDidStartDetectingSound(SNAudioDetector* /*detector*/) {}
  virtual void audioDetectorDidStopDetectingSound(SNAudioDetector* /*detector*/) {}
};

// Where the detector's sources come from; tests give fakes.
class SNAudioSourceFactory {
 public:
  virtual ~SNAudioSourceFactory() = default;
  virtual std::unique_ptr<SNAudioSource> makeMicrophoneSource() = 0;
  virtual std::unique_ptr<SNAudioSource> makeFileSource(const std::string& path) = 0;
};

class SNAudioDetector : public SNAudioSourceDelegate {
 public:
  // The delegate is not owned. Sources are SNAudioRecorder and SNAudioPlayer, batches go to the
  // main loop, and sound is timed by its clock.
  explicit SNAudioDetector(SNAudioDetectorDelegate* delegate);
  // The same with the loop (and its clock) and the sources given; the factory must outlive the
  // detector.
  SNAudioDetector(SNAudioDetectorDelegate* delegate,
                  tollan::RunLoop& loop,
                  SNAudioSourceFactory& sources);
  ~SNAudioDetector() override;
  SNAudioDetector(const SNAudioDetector&) = delete;
  SNAudioDetector& operator=(const SNAudioDetector&) = delete;

  // Both do nothing while running.
  void startWithMicrophone();
  void startWithFile(const std::string& path);
  void stop();
  void setThresholdSoundLevel(float level);
  bool isRunning() const { return isRunning_; }

  SNAudioDetectorDelegate* delegate() const { return delegate_; }
  void setDelegate(SNAudioDetectorDelegate* delegate) { delegate_ = delegate; }

  // The hand-off, on the source's thread.
  void audioSourceDidReceiveSamples(SNAudioSource* source,
                                    const float* samples,
                                    unsigned length) override;

 private:
  void _start();
  void _processAudioSamples(const float* samples, unsigned length, uint64_t generation);

  SNAudioDetectorDelegate* delegate_;
  tollan::RunLoop& loop_;
  std::unique_ptr<SNAudioSourceFactory> ownedSources_;
  SNAudioSourceFactory& sources_;
  bool isRunning_ = false;
  std::unique_ptr<SNAudioSource> source_;
  std::unique_ptr<SNAudioAnalyzer> analyzer_;
  bool isReportingAlarmSystemDetection_ = false;
  bool isReportingSoundDetection_ = false;
  std::recursive_mutex lock_;
  // Counts the sources; a batch of an earlier one is dropped.
  std::atomic<uint64_t> generation_{0};
  // Batches on their way hold it weakly, so none reaches a detector that is gone.
  std::shared_ptr<SNAudioDetector*> self_;
};
