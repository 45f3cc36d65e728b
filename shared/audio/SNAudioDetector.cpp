/*
 * Carries batches from a source's thread to the run loop and turns the analyzer's answers into
 * delegate calls. A start makes a source and sets it going; each batch is copied, stamped with the
 * current generation and posted, and on the loop _processAudioSamples drops it if a stop came in
 * between or else feeds it to the analyzer. The mutex guards the analyzer, and generation_ is
 * atomic because the source's thread reads it while stop() changes it on the caller's.
 */
#include "shared/audio/SNAudioDetector.h"

#include <algorithm>

#include "platform/runloop/RunLoop.h"
#include "shared/audio/SNAudioAnalyzer.h"
#include "shared/audio/SNAudioPlayer.h"
#include "shared/audio/SNAudioRecorder.h"

namespace {

class ProductSources : public SNAudioSourceFactory {
 public:
  explicit ProductSources(tollan::RunLoop& loop) : loop_(loop) {}
  std::unique_ptr<SNAudioSource> makeMicrophoneSource() override {
    return std::make_unique<SNAudioRecorder>();
  }
  std::unique_ptr<SNAudioSource> makeFileSource(const std::string& path) override {
    return std::make_unique<SNAudioPlayer>(path, loop_);
  }

 private:
  tollan::RunLoop& loop_;
};

}  // namespace

// Members are initialised in the order the class declares them: ownedSources_ comes before
// sources_, so the reference binds to a factory that already exists. Swapping the two declarations
// would break this.
SNAudioDetector::SNAudioDetector(SNAudioDetectorDelegate* delegate)
    : delegate_(delegate),
      loop_(tollan::RunLoop::main()),
      ownedSources_(std::make_unique<ProductSources>(loop_)),
      sources_(*ownedSources_),
      analyzer_(std::make_unique<SNAudioAnalyzer>(loop_.clock())),
      self_(std::make_shared<SNAudioDetector*>(this)) {}

SNAudioDetector::SNAudioDetector(SNAudioDetectorDelegate* delegate,
                                 tollan::RunLoop& loop,
                                 SNAudioSourceFactory& sources)
    : delegate_(delegate),
      loop_(loop),
      sources_(sources),
      analyzer_(std::make_unique<SNAudioAnalyzer>(loop_.clock())),
      self_(std::make_shared<SNAudioDetector*>(this)) {}

SNAudioDetector::~SNAudioDetector() {
  stop();
}

void SNAudioDetector::startWithMicrophone() {
  if (isRunning_)
    return;
  isRunning_ = true;
  source_ = sources_.makeMicrophoneSource();
  _start();
}

void SNAudioDetector::startWithFile(const std::string& path) {
  if (isRunning_)
    return;
  isRunning_ = true;
  source_ = sources_.makeFileSource(path);
  _start();
}

void SNAudioDetector::_start() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // One analyzer serves every source in turn, so it is reset before the new source can deliver.
    analyzer_->reset();
  }
  // The delegate goes in before start(), since a source with its own thread may deliver at once.
  source_->setDelegate(this);
  // A source that fails to start has logged why. The detector still counts as running (and stays
  // silent) until stopped, so stop() and the next start work as always.
  source_->start();
}

void SNAudioDetector::stop() {
  if (!isRunning_)
    return;
  isRunning_ = false;
  // The source's thread is joined here, so no hand-off of it comes after the generation moves on.
  source_->stop();
  source_.reset();
  ++generation_;
}

void SNAudioDetector::setThresholdSoundLevel(float level) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  analyzer_->setThresholdSoundLevel(level);
}

void SNAudioDetector::audioSourceDidReceiveSamples(SNAudioSource*,
                                                   const float* samples,
                                                   unsigned length) {
  // The source reuses its array for the next batch as soon as this returns.
  std::shared_ptr<float[]> copy(new float[std::max(length, 1u)]);
  std::copy_n(samples, length, copy.get());
  std::weak_ptr<SNAudioDetector*> weak = self_;
  // Example: a batch stamped 0 is waiting when stop() moves the generation to 1. After a new start
  // isRunning_ is true again, but 0 differs from 1 and the batch is still dropped.
  const uint64_t generation = generation_.load();
  loop_.post([weak, copy, length, generation] {
    if (auto self = weak.lock())
      (*self)->_processAudioSamples(copy.get(), length, generation);
  });
}

void SNAudioDetector::_processAudioSamples(const float* samples,
                                           unsigned length,
                                           uint64_t generation) {
  if (!isRunning_ || generation != generation_.load())
    return;
  // Held during the delegate calls below too; as the mutex is recursive, a delegate can call
  // setThresholdSoundLevel from inside one without a deadlock.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  analyzer_->addAudioSamples(samples, static_cast<int>(length));
  if (delegate_)
    delegate_->audioDetectorDidUpdateSoundLevel(this, analyzer_->soundLevel());

  const bool alarm = analyzer_->isDetectingAlarmSystem();
  // The flag remembers what was last reported, so starts and stops alternate however many batches
  // agree. It changes even without a delegate, and no start or stop of the detector clears it.
  if (alarm && !isReportingAlarmSystemDetection_) {
    isReportingAlarmSystemDetection_ = true;
    if (delegate_)
      delegate_->audioDetectorDidStartDetectingAlarmSystem(this);
  } else if (!alarm && isReportingAlarmSystemDetection_) {
    isReportingAlarmSystemDetection_ = false;
    if (delegate_)
      delegate_->audioDetectorDidStopDetectingAlarmSystem(this);
  }

  const bool sound = analyzer_->isDetectingSound();
  if (sound && !isReportingSoundDetection_) {
    isReportingSoundDetection_ = true;
    if (delegate_)
      delegate_->audioDetectorDidStartDetectingSound(this);
  } else if (!sound && isReportingSoundDetection_) {
    isReportingSoundDetection_ = false;
    if (delegate_)
      delegate_->audioDetectorDidStopDetectingSound(this);
  }
}
