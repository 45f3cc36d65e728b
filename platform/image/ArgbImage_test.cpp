#include "platform/image/ArgbImage.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace tollan {
namespace {

using Argb = std::array<uint8_t, 4>;

ArgbImage paint(int w, int h, const std::function<Argb(int x, int y)>& colour) {
  ArgbImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Argb c = colour(x, y);
      std::copy(c.begin(), c.end(), image.row(y) + x * 4);
    }
  return image;
}

// For images held as YUYV: pixels are painted as (A, Y, Cb, Cr), the frame takes each pair's
// chroma from its first pixel, and this "conversion" unpacks a frame to (255, Y, Cb, Cr), so the
// same checks read back what the YUYV thumbnail averaged.
std::atomic<int> gUnpacks{0};
void unpackYuyv(const uint8_t* yuyv, uint8_t* argb, int w, int h) {
  ++gUnpacks;
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    const uint8_t* pair = yuyv + (i / 2) * 4;
    argb[i * 4] = 255;
    argb[i * 4 + 1] = yuyv[i * 2];
    argb[i * 4 + 2] = pair[1];
    argb[i * 4 + 3] = pair[3];
  }
}

ArgbImage asYuyv(const ArgbImage& painted) {
  ArgbImage::Pixels frame(size_t(painted.width) * size_t(painted.height) * 2);
  for (int y = 0; y < painted.height; ++y)
    for (int x = 0; x < painted.width; x += 2) {
      const uint8_t* p = painted.row(y) + x * 4;
      uint8_t* f = frame.data() + (size_t(y) * size_t(painted.width) + size_t(x)) * 2;
      f[0] = p[1];
      f[1] = p[2];
      f[2] = p[5];
      f[3] = p[3];
    }
  return ArgbImage(painted.width, painted.height, std::move(frame), &unpackYuyv);
}

Argb at(const ArgbImage& image, int x, int y) {
  const uint8_t* p = image.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Argb kRed{255, 255, 0, 0};
constexpr Argb kGreen{255, 0, 255, 0};
constexpr Argb kBlue{255, 0, 0, 255};
constexpr Argb kWhite{255, 255, 255, 255};

struct GeometryCase {
  const char* name;
  int w, h;
  // The part of the source that the thumbnail must show: [x0, x1) x [y0, y1).
  int x0, x1, y0, y1;
};

class AspectFillThumbnailTest
    : public ::testing::TestWithParam<std::tuple<GeometryCase, bool /*yuyv*/>> {};

// The kept square is split into four coloured quadrants and everything that must be cut is red:
// a thumbnail that shows any red has kept too much, one whose quadrants are off centre has cut
// unevenly. The same holds for an image held as a YUYV frame, whose thumbnail is averaged from
// the frame's luma and chroma.
TEST_P(AspectFillThumbnailTest, ShowsTheCentredSquareOnly) {
  const auto& [c, yuyv] = GetParam();
  const int midX = (c.x0 + c.x1) / 2, midY = (c.y0 + c.y1) / 2;
  ArgbImage source = paint(c.w, c.h, [&](int x, int y) {
    if (x < c.x0 || x >= c.x1 || y < c.y0 || y >= c.y1)
      return kRed;
    if (y < midY)
      return x < midX ? kGreen : kBlue;
    return x < midX ? kWhite : Argb{255, 0, 0, 0};
  });
  if (yuyv)
    source = asYuyv(source);
  ArgbImage thumb = aspectFillThumbnail(source, 100);
  ASSERT_EQ(thumb.width, 100);
  ASSERT_EQ(thumb.height, 100);
  EXPECT_EQ(thumb.yuyv() != nullptr, yuyv) << "a YUYV frame gives a YUYV thumbnail";
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      Argb p = at(thumb, x, y);
      ASSERT_EQ(p[0], 255);
      // Red only where a quadrant is white; never red with no green or blue beside it.
      ASSERT_FALSE(p[1] > p[2] + 10 && p[1] > p[3] + 10) << x << "," << y;
    }
  EXPECT_EQ(at(thumb, 10, 10), kGreen);
  EXPECT_EQ(at(thumb, 89, 10), kBlue);
  EXPECT_EQ(at(thumb, 10, 89), kWhite);
  EXPECT_EQ(at(thumb, 89, 89), (Argb{255, 0, 0, 0}));
  // The split between the quadrants lands in the middle of the thumbnail.
  EXPECT_EQ(at(thumb, 48, 10), kGreen);
  EXPECT_EQ(at(thumb, 51, 10), kBlue);
  EXPECT_EQ(at(thumb, 10, 48), kGreen);
  EXPECT_EQ(at(thumb, 10, 51), kWhite);
}

INSTANTIATE_TEST_SUITE_P(
    Geometry,
    AspectFillThumbnailTest,
    ::testing::Combine(
        ::testing::Values(GeometryCase{"Landscape640x480", 640, 480, 80, 560, 0, 480},
                          GeometryCase{"Portrait480x640", 480, 640, 0, 480, 80, 560},
                          GeometryCase{"Square200", 200, 200, 0, 200, 0, 200},
                          GeometryCase{"Wide1280x720", 1280, 720, 280, 1000, 0, 720},
                          GeometryCase{"SmallerThanThumbnail", 80, 60, 10, 70, 0, 60}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Yuyv" : "Argb");
    });

TEST(ArgbImageTest, FlatColourStaysExactAndFirstKeptColumnCounts) {
  // A 4-pixel blue stripe at the first kept column of a 640 x 480 frame (x = 80) must tint the
  // first thumbnail column; a stripe just before it (x = 76..79) must not.
  ArgbImage inside = paint(640, 480, [](int x, int) { return x >= 80 && x < 84 ? kBlue : kGreen; });
  ArgbImage outside =
      paint(640, 480, [](int x, int) { return x >= 76 && x < 80 ? kBlue : kGreen; });
  ArgbImage a = aspectFillThumbnail(inside, 100);
  ArgbImage b = aspectFillThumbnail(outside, 100);
  EXPECT_GT(at(a, 0, 50)[3], 150);
  EXPECT_EQ(at(b, 0, 50), kGreen);
  EXPECT_EQ(at(b, 99, 99), kGreen);
}

TEST(ArgbImageTest, AYuyvImageMakesItsPixelsOnceAndOnlyWhenRead) {
  ArgbImage painted = paint(64, 48, [](int x, int) { return x < 32 ? kGreen : kBlue; });
  auto image = std::make_shared<const ArgbImage>(asYuyv(painted));
  gUnpacks = 0;
  ArgbImage thumb = aspectFillThumbnail(*image, 100);
  EXPECT_EQ(gUnpacks, 0) << "the thumbnail comes from the frame itself";
  // Readers on two threads at once: one conversion, the same pixels for both.
  std::thread other([&] { EXPECT_EQ(at(*image, 40, 10), kBlue); });
  EXPECT_EQ(at(*image, 10, 10), kGreen);
  other.join();
  EXPECT_EQ(at(*image, 63, 47), kBlue);
  EXPECT_EQ(gUnpacks, 1);
}

TEST(ArgbImageTest, AnOddThumbnailOfAYuyvImageIsMadeFromItsPixels) {
  ArgbImage image = asYuyv(paint(640, 480, [](int, int) { return kWhite; }));
  ArgbImage thumb = aspectFillThumbnail(image, 75);
  EXPECT_EQ(thumb.width, 75);
  EXPECT_FALSE(thumb.yuyv());
  EXPECT_EQ(at(thumb, 37, 37), kWhite);
}

TEST(ArgbImageTest, EmptyImageGivesEmptyThumbnail) {
  EXPECT_EQ(aspectFillThumbnail(ArgbImage(), 100).width, 0);
}

}  // namespace
}  // namespace tollan
