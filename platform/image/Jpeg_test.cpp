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
