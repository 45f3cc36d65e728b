#include "shared/audio/SNRingBuffer.h"

#include <algorithm>

#include "shared/audio/SNAudioAnalysisDebug.h"

SNRingBuffer* SNRingBufferCreate(int length) {
  SNAudioAssert(length >= 1);
  return new SNRingBuffer{new float[length](), 0, length};
}

void SNRingBufferRelease(SNRingBuffer* buffer) {
  if (!buffer)
    return;
  delete[] buffer->buffer;
  delete buffer;
}

int SNRingBufferSetSamples(SNRingBuffer* buffer, const float* samples, int length) {
  SNAudioAssert(length <= buffer->length);
  SNAudioAssert(length >= 0);
  const int p = buffer->position, n = buffer->length;
  if (p + length <= n) {
    std::copy_n(samples, length, buffer->buffer + p);
  } else {
    std::copy_n(samples, n - p, buffer->buffer + p);
    std::copy_n(samples + (n - p), length - (n - p), buffer->buffer);
  }
  return SNRingBufferAdvance(buffer, length);
}

int SNRingBufferAdvance(SNRingBuffer* buffer, int amount) {
  SNAudioAssert(amount <= buffer->length);
  SNAudioAssert(amount >= 0);
  const int passed = (buffer->position + amount) / buffer->length;
  buffer->position = (buffer->position + amount) % buffer->length;
  return passed;
}

void SNRingBufferCopySamples(const SNRingBuffer* buffer, float* destination, int length) {
  SNAudioAssert(length <= buffer->length);
  SNAudioAssert(length >= 0);
  const int n = buffer->length;
  const int start = (n - length + buffer->position) % n;
  if (start + length <= n) {
    std::copy_n(buffer->buffer + start, length, destination);
  } else {
    std::copy_n(buffer->buffer + start, n - start, destination);
    std::copy_n(buffer->buffer, length - (n - start), destination + (n - start));
  }
}
