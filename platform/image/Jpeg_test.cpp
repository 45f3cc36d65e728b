#include "platform/image/Jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tollan {
namespace {

TEST(JpegTest, QualityFromFactor) {
  struct {
    double factor;
    int quality;
  } cases[] = {{0.65, 65}, {0.0, 0}, {1.0, 100}, {1.5, 100}, {-0.2, 0}, {0.504, 50}};
  for (auto c : cases)
    EXPECT_EQ(jpegQualityFromFactor(c.factor), c.quality) << c.factor;
}

TEST(JpegTest, EncodesAndDecodesArgbWithItsSizeAndColours) {
  ArgbImage image(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = image.row(y) + x * 4;
      p[0] = 255;
      p[1] = x < 32 ? 200 : 20;  // red left, blue right
      p[2] = 40;
      p[3] = x < 32 ? 20 : 200;
    }
  JpegData data = encodeJpeg(image, 65);
  ASSERT_TRUE(data);
  ASSERT_GT(data->size(), 2u);
  EXPECT_EQ((*data)[0], 0xFF);
  EXPECT_EQ((*data)[1], 0xD8);
  ImageRef back = decodeJpeg(data->data(), data->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->height, 48);
  const uint8_t* left = back->row(24) + 8 * 4;
  const uint8_t* right = back->row(24) + 56 * 4;
  EXPECT_EQ(left[0], 255);
  EXPECT_NEAR(left[1], 200, 12);
  EXPECT_NEAR(left[3], 20, 12);
  EXPECT_NEAR(right[1], 20, 12);
  EXPECT_NEAR(right[3], 200, 12);
}

int gConversions = 0;
void countConversion(const uint8_t*, uint8_t* argb, int w, int h) {
  ++gConversions;
  std::fill(argb, argb + size_t(w) * size_t(h) * 4, 0);
}

TEST(JpegTest, AYuyvFrameIsEncodedFromItsLumaAndChromaInVideoRange) {
  // Left: Y 81, Cb 90, Cr 240 is pure red in ITU-R BT.601 video range; right: Y 235 is white;
  // a bottom band of Y 16 is black and one of Y 126 mid grey.
  const int w = 64, h = 48;
  ArgbImage::Pixels frame(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* p = frame.data() + (size_t(y) * w + x) * 2;
      const bool left = x < 32;
      const uint8_t luma = y >= 40 ? (left ? 16 : 126) : (left ? 81 : 235);
      p[0] = p[2] = luma;
      p[1] = y < 40 && left ? 90 : 128;
      p[3] = y < 40 && left ? 240 : 128;
    }
  ArgbImage image(w, h, std::move(frame), &countConversion);
  gConversions = 0;
  JpegData data = encodeJpeg(image, 90);
  ASSERT_TRUE(data);
  EXPECT_EQ(gConversions, 0) << "no ARGB picture is made to encode a frame";
  ImageRef back = decodeJpeg(data->data(), data->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, w);
  EXPECT_EQ(back->height, h);
  struct {
    int x, y;
    int r, g, b;
  } expected[] = {
      {8, 16, 255, 0, 0}, {56, 16, 255, 255, 255}, {8, 44, 0, 0, 0}, {56, 44, 130, 130, 130}};
  for (const auto& e : expected) {
    const uint8_t* p = back->row(e.y) + e.x * 4;
    EXPECT_NEAR(p[1], e.r, 6) << e.x << "," << e.y;
    EXPECT_NEAR(p[2], e.g, 6) << e.x << "," << e.y;
    EXPECT_NEAR(p[3], e.b, 6) << e.x << "," << e.y;
  }
  // An odd height is encoded too (its last row stands in for the missing one).
  ArgbImage::Pixels odd(size_t(w) * 47 * 2, 128);
  JpegData oddData = encodeJpeg(ArgbImage(w, 47, std::move(odd), &countConversion), 65);
  ASSERT_TRUE(oddData);
  int ow = 0, oh = 0;
  ASSERT_TRUE(jpegSize(oddData->data(), oddData->size(), &ow, &oh));
  EXPECT_EQ(oh, 47);
  EXPECT_FALSE(encodeYuyvFrameJpeg(image.yuyv(), 63, 48, 65)) << "pixel pairs need an even width";
}

TEST(JpegTest, RefusesWhatIsNotAnImage) {
  const uint8_t junk[] = {0xFF, 0xD8, 1, 2, 3, 4, 5};
  EXPECT_FALSE(decodeJpeg(junk, sizeof junk));
  EXPECT_FALSE(decodeJpeg(nullptr, 0));
  int w = 0, h = 0;
  EXPECT_FALSE(jpegSize(junk, sizeof junk, &w, &h));
  EXPECT_FALSE(encodeJpeg(ArgbImage(), 65));
  ArgbImage image(16, 16);
  JpegData data = encodeJpeg(image, 65);
  ASSERT_TRUE(data);
  std::vector<uint8_t> wrong(8 * 8 * 4);
  EXPECT_FALSE(decodeJpegInto(data->data(), data->size(), wrong.data(), 8, 8));
}

TEST(JpegTest, BlackPlaceholderIsEncodedOncePerSize) {
  JpegData a = blackJpeg(100, 100, 65);
  ASSERT_TRUE(a);
  EXPECT_EQ(blackJpeg(100, 100, 65).get(), a.get());
  EXPECT_NE(blackJpeg(640, 480, 65).get(), a.get());
  EXPECT_FALSE(blackJpeg(0, 0, 65));
  EXPECT_FALSE(blackJpeg(640, 0, 65));
  ImageRef image = decodeJpeg(a->data(), a->size());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 100);
  ASSERT_EQ(image->height, 100);
  for (size_t i = 0; i < image->size(); i += 4) {
    const uint8_t* pixels = image->data();
    ASSERT_EQ(pixels[i], 255);
    ASSERT_LE(pixels[i + 1] + pixels[i + 2] + pixels[i + 3], 3);
  }
}

}  // namespace
}  // namespace tollan
