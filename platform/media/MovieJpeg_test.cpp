#include "platform/media/MovieJpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>

#include "platform/image/Jpeg.h"
#include "platform/media/MovieTestSupport.h"

namespace tollan {
namespace {

struct Rgb {
  int r, g, b;
};

// The camera pipeline's own YUVS to RGB rule (ITU-R BT.601, video range, integer form).
Rgb bt601(int y, int cb, int cr) {
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return {clamp((298 * y + 409 * (cr - 128) - 4640) >> 8),
          clamp((298 * y - 100 * (cb - 128) - 208 * (cr - 128) - 4640) >> 8),
          clamp((298 * y + 516 * (cb - 128) - 4640) >> 8)};
}

Rgb decodeCentre(const MovieImageData& jpeg, int* subsampling) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, cs = 0;
  tjDecompressHeader3(h, jpeg->data(), jpeg->size(), &w, &ht, subsampling, &cs);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * ht * 3);
  tjDecompress2(h, jpeg->data(), jpeg->size(), rgb.data(), w, 0, ht, TJPF_RGB, 0);
  tjDestroy(h);
  const uint8_t* p = rgb.data() + (static_cast<size_t>(ht / 2) * w + w / 2) * 3;
  return {p[0], p[1], p[2]};
}

TEST(MovieJpegTest, YuyvFramesDecodeToTheirVideoRangeColours) {
  struct Case {
    uint8_t y, cb, cr;
  } cases[] = {{16, 128, 128}, {235, 128, 128}, {128, 128, 128},
               {81, 90, 240},  {145, 54, 34},   {41, 240, 110}};
  for (const Case& c : cases) {
    auto frame = testing::makeFlatYuyv(64, 48, c.y, c.cb, c.cr);
    MovieImageData jpeg = encodeYuyvJpeg(frame.data(), 64, 48, 90);
    ASSERT_TRUE(jpeg);
    int subsampling = -1;
    Rgb got = decodeCentre(jpeg, &subsampling);
    Rgb want = bt601(c.y, c.cb, c.cr);
    EXPECT_EQ(subsampling, TJSAMP_420);
    EXPECT_NEAR(got.r, want.r, 4) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    EXPECT_NEAR(got.g, want.g, 4) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    EXPECT_NEAR(got.b, want.b, 4) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
  }
}

TEST(MovieJpegTest, ChromaStaysOnItsOwnRows) {
  // Top half red, bottom half blue, split on an odd row: 4:2:0 averages only the pair that
  // straddles the edge.
  auto frame = testing::makeFlatYuyv(32, 33, 81, 90, 240);
  auto blue = testing::makeFlatYuyv(32, 33, 41, 240, 110);
  std::copy(blue.begin() + 17 * 64, blue.end(), frame.begin() + 17 * 64);
  MovieImageData jpeg = encodeYuyvJpeg(frame.data(), 32, 33, 95);
  ASSERT_TRUE(jpeg);
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> rgb(32 * 33 * 3);
  ASSERT_EQ(tjDecompress2(h, jpeg->data(), jpeg->size(), rgb.data(), 32, 0, 33, TJPF_RGB, 0), 0);
  tjDestroy(h);
  auto at = [&](int row) { return rgb.data() + (row * 32 + 16) * 3; };
  EXPECT_GT(at(4)[0], 200);  // red
  EXPECT_LT(at(4)[2], 60);
  EXPECT_GT(at(30)[2], 200);  // blue
  EXPECT_LT(at(30)[0], 60);
  EXPECT_GT(at(32)[2], 200);  // the last, unpaired row
}

// A movie frame is compressed exactly as a still of the same camera frame: one YUYV split serves
// both, so the recording pays for the faster one.
TEST(MovieJpegTest, AFrameGivesTheSameBytesAsTheStillsEncoder) {
  const int w = 64, h = 48;
  std::vector<uint8_t> frame(size_t(w) * h * 2);
  // Every luma and chroma value occurs, so any difference of rounding shows.
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = uint8_t((i * 37 + i / 128) & 0xFF);
  for (int quality : {50, 90}) {
    MovieImageData movie = encodeYuyvJpeg(frame.data(), w, h, quality);
    JpegData still = encodeYuyvFrameJpeg(frame.data(), w, h, quality);
    ASSERT_TRUE(movie);
    ASSERT_TRUE(still);
    EXPECT_TRUE(*movie == *still) << "quality " << quality;
  }
}

TEST(MovieJpegTest, RefusesFramesThatAreNotPixelPairs) {
  auto frame = testing::makeFlatYuyv(8, 8, 100, 128, 128);
  EXPECT_FALSE(encodeYuyvJpeg(frame.data(), 7, 8, 50));
  EXPECT_FALSE(encodeYuyvJpeg(frame.data(), 8, 0, 50));
  EXPECT_FALSE(encodeYuyvJpeg(nullptr, 8, 8, 50));
  EXPECT_TRUE(encodeYuyvJpeg(frame.data(), 6, 5, 50));  // sizes off the 16 x 8 blocks are fine
}

TEST(MovieJpegTest, CodecQualityScale) {
  EXPECT_EQ(movieJpegQuality(512), 50);
  EXPECT_EQ(movieJpegQuality(1024), 100);
  EXPECT_EQ(movieJpegQuality(0), 1);
  EXPECT_EQ(movieJpegQuality(5000), 100);
}

}  // namespace
}  // namespace tollan
