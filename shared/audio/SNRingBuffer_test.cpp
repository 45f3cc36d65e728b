#include "shared/audio/SNRingBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<float> contents(const SNRingBuffer* ring) {
  return std::vector<float>(ring->buffer, ring->buffer + ring->length);
}

TEST(SNRingBufferTest, StartsAsZerosAtPositionZero) {
  SNRingBuffer* ring = SNRingBufferCreate(3);
  EXPECT_EQ(ring->position, 0);
  EXPECT_EQ(contents(ring), (std::vector<float>{0, 0, 0}));
  SNRingBufferRelease(ring);
}

TEST(SNRingBufferTest, WritesWrapAroundAndAnswerWhetherTheEndWasPassed) {
  struct Case {
    int position;
    std::vector<float> values;
    std::vector<float> expected;
    int endPosition, passed;
  } cases[] = {
      {0, {1, 2}, {1, 2, 0, 0}, 2, 0},    {2, {1, 2}, {0, 0, 1, 2}, 0, 1},
      {3, {1, 2, 3}, {2, 3, 0, 1}, 2, 1}, {1, {1, 2, 3, 4}, {4, 1, 2, 3}, 1, 1},
      {1, {}, {0, 0, 0, 0}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    SNRingBuffer* ring = SNRingBufferCreate(4);
    ring->position = c.position;
    EXPECT_EQ(SNRingBufferSetSamples(ring, c.values.data(), static_cast<int>(c.values.size())),
              c.passed);
    EXPECT_EQ(contents(ring), c.expected);
    EXPECT_EQ(ring->position, c.endPosition);
    SNRingBufferRelease(ring);
  }
}

TEST(SNRingBufferTest, ReadsTheMostRecentValuesOldestFirst) {
  SNRingBuffer* ring = SNRingBufferCreate(4);
  const float values[] = {1, 2, 3, 4, 5, 6};
  SNRingBufferSetSamples(ring, values, 4);
  SNRingBufferSetSamples(ring, values + 4, 2);  // ring holds 5 6 3 4, position 2
  struct Case {
    int length;
    std::vector<float> expected;
  } cases[] = {{4, {3, 4, 5, 6}}, {3, {4, 5, 6}}, {1, {6}}, {0, {}}};
  for (const Case& c : cases) {
    std::vector<float> out(c.length + 1, -1.0f);
    SNRingBufferCopySamples(ring, out.data(), c.length);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + c.length), c.expected) << c.length;
    EXPECT_EQ(out[c.length], -1.0f) << "wrote past the length asked";
  }
  SNRingBufferRelease(ring);
}

TEST(SNRingBufferTest, RefusesMoreValuesThanItHolds) {
  SNRingBuffer* ring = SNRingBufferCreate(2);
  float values[3] = {};
  EXPECT_DEATH(SNRingBufferSetSamples(ring, values, 3), "length <= buffer->length");
  EXPECT_DEATH(SNRingBufferCopySamples(ring, values, 3), "length <= buffer->length");
  EXPECT_DEATH(SNRingBufferAdvance(ring, 3), "amount <= buffer->length");
  SNRingBufferRelease(ring);
}

}  // namespace
