#include "platform/capture/FrameShaping.h"

#include <gtest/gtest.h>

#include <vector>

namespace tollan::capture_internal {
namespace {

TEST(FramePacerTest, LetsThroughAtMostTheRequestedRate) {
  struct {
    int cameraFps;
    int requestedFps;
    int expectedPerSecond;
  } cases[] = {{30, 20, 20}, {30, 30, 30}, {15, 20, 15}, {60, 20, 20}, {20, 20, 20}};
  for (auto c : cases) {
    FramePacer pacer(c.requestedFps);
    int admitted = 0;
    // Three seconds of camera timestamps with a little jitter; count the last two seconds.
    for (int i = 0; i < 3 * c.cameraFps; ++i) {
      const int64_t jitter = (i % 3 - 1) * 1000000;
      const bool ok = pacer.admit(int64_t(i) * 1000000000LL / c.cameraFps + jitter);
      if (i >= c.cameraFps && ok)
        ++admitted;
    }
    EXPECT_NEAR(admitted, 2 * c.expectedPerSecond, 1) << c.cameraFps << " -> " << c.requestedFps;
  }
}

TEST(FramePacerTest, StartsAgainAfterAPause) {
  FramePacer pacer(20);
  EXPECT_TRUE(pacer.admit(0));
  EXPECT_FALSE(pacer.admit(10000000));
  EXPECT_TRUE(pacer.admit(5000000000LL));   // five seconds later: at once
  EXPECT_FALSE(pacer.admit(5010000000LL));  // and paced from there
  EXPECT_TRUE(pacer.admit(5050000000LL));
}

TEST(FrameShapingTest, RepacksPaddedRowsAndScalesToTheRequestedSize) {
  // 8 x 4 YUYV with 8 bytes of padding per row: Y is the column, Cb the row.
  const int sw = 8, sh = 4;
  const size_t stride = sw * 2 + 8;
  std::vector<uint8_t> src(stride * sh, 0xEE);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      src[y * stride + x * 2] = uint8_t(x);
      src[y * stride + x * 2 + 1] = uint8_t(x % 2 == 0 ? 100 + y : 200 + y);  // Cb, then Cr
    }
  std::vector<uint8_t> same(sw * sh * 2);
  shapeYuyv(src.data(), sw, sh, stride, same.data(), sw, sh);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw * 2; ++x)
      ASSERT_EQ(same[y * sw * 2 + x], src[y * stride + x]);

  std::vector<uint8_t> half(4 * 2 * 2);
  shapeYuyv(src.data(), sw, sh, stride, half.data(), 4, 2);
  // Output pixel x takes source pixel 2x + 1; row y takes row 2y + 1.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(half[(y * 4 + x) * 2], 2 * x + 1);
  EXPECT_EQ(half[1], 100 + 1);  // the chroma of the first pixel's source pair, from row 1
  EXPECT_EQ(half[3], 200 + 1);

  std::vector<uint8_t> argb(4 * 2 * 4);
  yuyvToArgb(src.data(), sw, sh, stride, argb.data(), 4, 2);
  EXPECT_EQ(argb[0], 255);
}

TEST(FrameShapingTest, YuyvToArgbUsesVideoRange) {
  struct {
    uint8_t y;
    uint8_t rgb;
  } cases[] = {{16, 0}, {235, 255}, {0, 0}, {128, 130}};
  for (auto c : cases) {
    const uint8_t pair[4] = {c.y, 128, c.y, 128};
    uint8_t out[8];
    yuyvToArgb(pair, 2, 1, 4, out, 2, 1);
    EXPECT_EQ(out[1], c.rgb);
    EXPECT_EQ(out[2], c.rgb);
    EXPECT_EQ(out[3], c.rgb);
    EXPECT_EQ(out[4], 255);
  }
}

TEST(FrameShapingTest, ForcesAlphaForXrgbCameras) {
  std::vector<uint8_t> src = {0, 1, 2, 3, 0, 4, 5, 6};
  std::vector<uint8_t> out(8);
  shapeArgb(src.data(), 2, 1, 8, out.data(), 2, 1, true);
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 1, 2, 3, 255, 4, 5, 6}));
}

}  // namespace
}  // namespace tollan::capture_internal
