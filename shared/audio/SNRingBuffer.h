// A fixed-length ring of float values. The periodicity analyzer keeps one value per analysed
// frame in it (the frame's sound level) and reads back the most recent ones. Single-threaded.
//
//   SNRingBuffer* ring = SNRingBufferCreate(1040);
//   SNRingBufferSetSamples(ring, &level, 1);
//   SNRingBufferCopySamples(ring, recent, 397);   // oldest first
//   SNRingBufferRelease(ring);
#pragma once

struct SNRingBuffer {
  float* buffer;  // `length` values
  int position;   // index of the next value to write, which is also the oldest value
  int length;
};

// A ring of `length` (at least 1) zero values at position 0.
SNRingBuffer* SNRingBufferCreate(int length);
void SNRingBufferRelease(SNRingBuffer* buffer);

// Writes `length` values in order at the position, wrapping at the end, then advances past them.
// Answers SNRingBufferAdvance's answer. Needs length <= buffer->length.
int SNRingBufferSetSamples(SNRingBuffer* buffer, const float* samples, int length);
// Moves the position by `amount` (at most buffer->length), wrapping; answers how many times it
// passed the end (0 or 1).
int SNRingBufferAdvance(SNRingBuffer* buffer, int amount);
// Copies the `length` most recent values (at most buffer->length) into `destination`, oldest
// first.
void SNRingBufferCopySamples(const SNRingBuffer* buffer, float* destination, int length);
