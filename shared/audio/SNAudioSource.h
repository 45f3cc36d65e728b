// A source of mono float samples (full scale ±1.0) that hands each batch to its delegate: the
// microphone (SNAudioRecorder) or a sound file played at its own pace (SNAudioPlayer). The base
// class does nothing when started; the detector owns one source at a time.
#pragma once

class SNAudioSource;

class SNAudioSourceDelegate {
 public:
  virtual ~SNAudioSourceDelegate() = default;
  // One batch of `length` samples. The array belongs to the source and is valid only during the
  // call, which may come on the source's own thread.
  virtual void audioSourceDidReceiveSamples(SNAudioSource* /*source*/,
                                            const float* /*samples*/,
                                            unsigned /*length*/) {}
};

// Results of SNAudioSource::start.
enum SNAudioSourceError : int {
  SNAudioSourceErrorNone = 0,
  // The sound input could not be opened or started.
  SNAudioSourceErrorInput = 1,
  // The sound file could not be opened or read.
  SNAudioSourceErrorFile = 2,
};

class SNAudioSource {
 public:
  SNAudioSource() = default;
  virtual ~SNAudioSource() = default;
  SNAudioSource(const SNAudioSource&) = delete;
  SNAudioSource& operator=(const SNAudioSource&) = delete;

  virtual int start() { return SNAudioSourceErrorNone; }
  virtual void stop() {}

  // Not owned. Set it while the source is stopped.
  SNAudioSourceDelegate* delegate() const { return delegate_; }
  void setDelegate(SNAudioSourceDelegate* delegate) { delegate_ = delegate; }

 protected:
  SNAudioSourceDelegate* delegate_ = nullptr;
};
