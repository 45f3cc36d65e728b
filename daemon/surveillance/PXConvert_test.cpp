#include "daemon/surveillance/PXConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tollan {
namespace {

struct Argb {
  uint8_t a, r, g, b;
};

// BT.601 video range as written in the formula, with floor division instead of shifts.
uint8_t referenceChannel(int sum) {
  const double v = std::floor(sum / 256.0);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
Argb referenceYUV(int y, int cb, int cr) {
  return {255, referenceChannel(298 * y + 409 * (cr - 128) - 4640),
          referenceChannel(298 * y - 100 * (cb - 128) - 208 * (cr - 128) - 4640),
          referenceChannel(298 * y + 516 * (cb - 128) - 4640)};
}

TEST(PXConvertTest, GreyFromARGBEdgeValues) {
  const struct {
    Argb in;
    uint8_t grey;
  } cases[] = {
      {{255, 255, 255, 255}, 255}, {{255, 255, 0, 0}, 87},
      {{255, 0, 255, 0}, 127},     {{255, 0, 0, 255}, 39},
      {{0, 255, 255, 255}, 255},  // alpha plays no part
      {{255, 0, 0, 0}, 0},         {{7, 10, 20, 30}, (11 * 10 + 16 * 20 + 5 * 30) >> 5},
  };
  for (const auto& c : cases) {
    uint8_t grey = 1;
    PXConvert_ARGB8888_to_8(&c.in.a, &grey, 1, 1);
    EXPECT_EQ(grey, c.grey) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
  }
}

TEST(PXConvertTest, YUVSToARGBEdgeValues) {
  const struct {
    uint8_t y;
    uint8_t rgb;
  } cases[] = {{16, 0}, {235, 255}, {0, 0}, {128, 130}, {255, 255}};
  for (const auto& c : cases) {
    const uint8_t pair[4] = {c.y, 128, c.y, 128};
    Argb out[2];
    PXConvert_YUVS_to_ARGB8888(pair, &out[0].a, 2, 1);
    for (const Argb& p : out) {
      EXPECT_EQ(p.a, 255);
      EXPECT_EQ(p.r, c.rgb) << "Y=" << int(c.y);
      EXPECT_EQ(p.g, c.rgb) << "Y=" << int(c.y);
      EXPECT_EQ(p.b, c.rgb) << "Y=" << int(c.y);
    }
  }
}

TEST(PXConvertTest, PairSharesChromaButNotLuma) {
  const uint8_t pair[4] = {60, 90, 200, 170};
  Argb out[2];
  PXConvert_YUVS_to_ARGB8888(pair, &out[0].a, 2, 1);
  const Argb first = referenceYUV(60, 90, 170), second = referenceYUV(200, 90, 170);
  EXPECT_EQ(out[0].r, first.r);
  EXPECT_EQ(out[0].g, first.g);
  EXPECT_EQ(out[0].b, first.b);
  EXPECT_EQ(out[1].r, second.r);
  EXPECT_EQ(out[1].g, second.g);
  EXPECT_EQ(out[1].b, second.b);
  EXPECT_NE(out[0].r, out[1].r);
}

// Every Y, Cb and Cr, one frame per Cr value: 256 Cb values x 128 pairs (Y even, Y odd).
TEST(PXConvertTest, YUVSToARGBMatchesFormulaEverywhere) {
  const int width = 256 * 256;  // pixels per frame
  std::vector<uint8_t> src(width * 2);
  std::vector<uint8_t> dst(width * 4);
  for (int cr = 0; cr < 256; ++cr) {
    for (int cb = 0; cb < 256; ++cb) {
      for (int p = 0; p < 128; ++p) {
        uint8_t* s = &src[(cb * 128 + p) * 4];
        s[0] = static_cast<uint8_t>(2 * p);
        s[1] = static_cast<uint8_t>(cb);
        s[2] = static_cast<uint8_t>(2 * p + 1);
        s[3] = static_cast<uint8_t>(cr);
      }
    }
    PXConvert_YUVS_to_ARGB8888(src.data(), dst.data(), width, 1);
    int mismatches = 0;
    for (int i = 0; i < width && mismatches < 5; ++i) {
      const int cb = i / 256, y = i % 256;
      const Argb want = referenceYUV(y, cb, cr);
      const uint8_t* d = &dst[i * 4];
      if (d[0] != want.a || d[1] != want.r || d[2] != want.g || d[3] != want.b) {
        ++mismatches;
        ADD_FAILURE() << "Y=" << y << " Cb=" << cb << " Cr=" << cr << " got " << int(d[1]) << ","
                      << int(d[2]) << "," << int(d[3]);
      }
    }
    ASSERT_EQ(mismatches, 0);
  }
}

// Half a pair at the end: converted from its luma alone, and nothing written past the frame.
TEST(PXConvertTest, OddPixelCountStaysInsideBuffers) {
  const std::vector<uint8_t> src = {100, 60, 120, 200, 235, 60};  // 3 pixels, exactly sized
  std::vector<uint8_t> dst(3 * 4 + 4, 0xAB);
  PXConvert_YUVS_to_ARGB8888(src.data(), dst.data(), 3, 1);
  const Argb last = referenceYUV(235, 128, 128);
  EXPECT_EQ(dst[8], 255);
  EXPECT_EQ(dst[9], last.r);
  EXPECT_EQ(dst[10], last.g);
  EXPECT_EQ(dst[11], last.b);
  for (int i = 12; i < 16; ++i)
    EXPECT_EQ(dst[i], 0xAB) << "byte " << i << " past the destination";
  EXPECT_EQ(dst[1], referenceYUV(100, 60, 200).r);
}

TEST(PXConvertTest, GreyFromYUVSTakesLuma) {
  const std::vector<uint8_t> src = {1, 200, 2, 201, 3, 202, 4, 203, 5, 204, 6, 205};
  std::vector<uint8_t> grey(6 + 1, 0xAB);
  PXConvert_YUVS_to_8(src.data(), grey.data(), 3, 2);
  EXPECT_EQ(grey, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xAB}));
}

TEST(PXConvertTest, ARGBToRGBAPermutesAndAnswersZero) {
  std::vector<uint8_t> src(4 * 37);
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> dst(src.size());
  EXPECT_EQ(PXConvert_ARGB8888_to_RGBA8888(src.data(), dst.data(), 37, 1), 0);
  for (size_t p = 0; p < 37; ++p) {
    EXPECT_EQ(dst[4 * p + 0], src[4 * p + 1]);
    EXPECT_EQ(dst[4 * p + 1], src[4 * p + 2]);
    EXPECT_EQ(dst[4 * p + 2], src[4 * p + 3]);
    EXPECT_EQ(dst[4 * p + 3], src[4 * p + 0]);
  }
}

}  // namespace
}  // namespace tollan
