/*
 * Checks the optical flow filter against scenes with a known answer and against a slow
 * double-precision solver. Synthetic grey frames go through runFilter, which finds the filter by
 * its registered name, sets the four inputs, renders and splits the result into planes;
 * referenceFlow computes the red and green planes straight from the same two frames. The tests
 * then compare pixel by pixel, or average a patch where only the direction of motion matters. The
 * reference tests also flip the shared wide-vector switch and must leave it true for whatever runs
 * next.
 */
#include "daemon/surveillance/SNOpticalFlowFilter.h"

#include "daemon/surveillance/PXVectorUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace tollan {
namespace {

// 128 is a multiple of eight, so frames of this size leave no plain tail to the wide passes; the
// odd-size test covers that.
constexpr int kW = 128;
constexpr int kH = 96;

using Frame = std::vector<uint8_t>;  // A R G B, packed

// Calls `grey` once per pixel, top row first and left to right, so a generator that draws random
// numbers gives a repeatable frame.
Frame makeFrame(int w, int h, const std::function<double(int x, int y)>& grey) {
  Frame f(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Clamping must come before the conversion to a byte, which would wrap: 260 would turn into
      // 4 instead of 255.
      const double v = std::clamp(grey(x, y), 0.0, 255.0);
      uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = 255;
      p[1] = p[2] = p[3] = static_cast<uint8_t>(std::lround(v));
    }
  return f;
}

// Each plane holds one byte per pixel, row by row, so pixel (x, y) is at y * w + x.
struct Flow {
  std::vector<uint8_t> red, green, blue, alpha;
};

Flow runFilter(const Frame& previous,
               const Frame& current,
               int w,
               int h,
               float alpha,
               int iterations) {
  SNOpticalFlowFilter::initialize();
  std::unique_ptr<SNFilter> filter = SNFilter::filterWithName("SNOpticalFlowFilter");
  EXPECT_TRUE(filter);
  EXPECT_TRUE(filter->setValue("previousInputImage", SNImage{previous.data(), w, h, w * 4u}));
  EXPECT_TRUE(filter->setValue("inputImage", SNImage{current.data(), w, h, w * 4u}));
  EXPECT_TRUE(filter->setValue("inputAlpha", alpha));
  EXPECT_TRUE(filter->setValue("inputIterationCount", iterations));
  // Starts as zeros, so a pixel the render skipped would show up as alpha 0 and red 0 rather than
  // 255 and 127.
  Frame out(static_cast<size_t>(w) * h * 4, 0);
  EXPECT_TRUE(filter->outputImage().render(out.data(), w, h, w * 4u));
  Flow flow;
  for (size_t i = 0; i < out.size(); i += 4) {
    flow.alpha.push_back(out[i]);
    flow.red.push_back(out[i + 1]);
    flow.green.push_back(out[i + 2]);
    flow.blue.push_back(out[i + 3]);
  }
  return flow;
}

// Horn-Schunck as the filter's passes describe it, in double precision with explicit bounds:
// rows top first, y upward (y + 1 is the row above), everything outside the frame 0.
Flow referenceFlow(const Frame& previous,
                   const Frame& current,
                   int w,
                   int h,
                   double alpha,
                   int iterations) {
  // Brightness scaled to 0..1, read from the red byte alone because makeFrame writes the same
  // value to all three colours.
  auto at = [&](const Frame& f, int r, int c) -> double {
    if (r < 0 || r >= h || c < 0 || c >= w)
      return 0.0;
    return f[(static_cast<size_t>(r) * w + c) * 4 + 1] / 255.0;
  };
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<double> e1(n), e2(n), e3(n), u1(n, 0.0), u2(n, 0.0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      double s1 = 0, s2 = 0, s3 = 0;
      // The gradients come from a cube of eight samples: rows r and r - 1, columns c and c + 1,
      // both frames. Each sum adds four differences along one axis, hence the factor 0.25 below.
      // If every row is 4 grey levels brighter than the one beneath it, s1 is 4 x 4/255 and e1 is
      // 4/255 per pixel.
      for (const Frame* f : {&previous, &current}) {
        for (int dc = 0; dc <= 1; ++dc)
          s1 += at(*f, r - 1, c + dc) - at(*f, r, c + dc);
        for (int dr = 0; dr <= 1; ++dr)
          s2 += at(*f, r - dr, c + 1) - at(*f, r - dr, c);
      }
      for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc)
          s3 += at(current, r - dr, c + dc) - at(previous, r - dr, c + dc);
      e1[r * w + c] = 0.25 * s1;
      e2[r * w + c] = 0.25 * s2;
      e3[r * w + c] = 0.25 * s3;
    }
  for (int i = 0; i < iterations; ++i) {
    auto u = [&](const std::vector<double>& p, int r, int c) {
      return (r < 0 || r >= h || c < 0 || c >= w) ? 0.0 : p[r * w + c];
    };
    // The new values go to separate planes so that every pixel reads only the previous iteration.
    // Updating in place would mix old and new neighbours and give different numbers after a fixed
    // count of iterations.
    std::vector<double> n1(n), n2(n);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        double b[2];
        const std::vector<double>* planes[2] = {&u1, &u2};
        for (int k = 0; k < 2; ++k) {
          const auto& p = *planes[k];
          // The neighbour average leaves out the pixel itself. Its weights add up to 1 (4/6 +
          // 4/12), so a uniform flow keeps its value inside the frame, while a corner pixel, with
          // five neighbours outside, gets only 2/6 + 1/12 = 5/12 of it.
          b[k] =
              (u(p, r, c - 1) + u(p, r, c + 1) + u(p, r - 1, c) + u(p, r + 1, c)) / 6.0 +
              (u(p, r - 1, c - 1) + u(p, r - 1, c + 1) + u(p, r + 1, c - 1) + u(p, r + 1, c + 1)) /
                  12.0;
        }
        const size_t j = r * w + c;
        // Where e1 and e2 are 0 the correction below vanishes and the pixel takes the neighbour
        // average, which is how flow spreads into flat areas. There alpha squared alone keeps the
        // divisor above 0, so alpha must not be 0.
        const double a =
            (e1[j] * b[0] + e2[j] * b[1] + e3[j]) / (alpha * alpha + e1[j] * e1[j] + e2[j] * e2[j]);
        n1[j] = b[0] - e1[j] * a;
        n2[j] = b[1] - e2[j] * a;
      }
    u1.swap(n1);
    u2.swap(n2);
  }
  // Adding 0.5 before the floor rounds to nearest, and the clamp comes before the cast: 0.5 gives
  // 131, 20 gives 287 and so 255, and -16 gives -1 and so 0.
  auto encode = [](double v) {
    return static_cast<uint8_t>(std::clamp(std::floor(127.0 + 8.0 * v + 0.5), 0.0, 255.0));
  };
  Flow flow;
  // Blue and alpha stay empty here, so only red and green can be compared with this result.
  for (size_t j = 0; j < n; ++j) {
    flow.red.push_back(encode(u1[j]));
    flow.green.push_back(encode(u2[j]));
  }
  return flow;
}

// Two waves in nearly perpendicular directions, so brightness varies along both axes. Values stay
// within 38..218, which leaves room for noise of 6 either way without clipping.
double texture(double x, double y) {
  return 128 + 50 * std::sin(0.31 * x + 0.17 * y) + 40 * std::cos(0.23 * y - 0.13 * x);
}

// Averages a half-open rectangle: x1 and y1 are excluded, and it must not be empty.
double mean(const std::vector<uint8_t>& plane, int w, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      sum += plane[y * w + x];
  return sum / ((x1 - x0) * (y1 - y0));
}

TEST(SNOpticalFlowFilterTest, RegisteredByClassName) {
  SNOpticalFlowFilter::initialize();
  SNOpticalFlowFilter::initialize();
  EXPECT_TRUE(SNFilter::filterWithName("SNOpticalFlowFilter"));
  EXPECT_FALSE(SNFilter::filterWithName("SNNoSuchFilter"));
  const auto attributes = SNFilter::attributesOfFilterName("SNOpticalFlowFilter");
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->displayName, "SNOpticalFlowFilter");
  EXPECT_EQ(attributes->categories, std::vector<std::string>{"CICategoryColorAdjustment"});
}

TEST(SNOpticalFlowFilterTest, InputsAreCheckedAndAllRequired) {
  SNOpticalFlowFilter filter;
  const Frame frame = makeFrame(8, 8, [](int, int) { return 100.0; });
  // The fill value shows whether a refused render has touched the output.
  Frame out(8 * 8 * 4, 0xAB);
  // Refused in turn: an unknown key, a number where an image belongs, and an image where a number
  // belongs.
  EXPECT_FALSE(filter.setValue("inputColor", 1.0f));
  EXPECT_FALSE(filter.setValue("inputImage", 1.0f));
  EXPECT_FALSE(filter.setValue("inputAlpha", SNImage{frame.data(), 8, 8, 32}));
  EXPECT_TRUE(filter.setValue("inputImage", SNImage{frame.data(), 8, 8, 32}));
  EXPECT_TRUE(filter.setValue("previousInputImage", SNImage{frame.data(), 8, 8, 32}));
  EXPECT_TRUE(filter.setValue("inputAlpha", 0.1f));
  EXPECT_FALSE(filter.outputImage().render(out.data(), 8, 8, 32));  // no iteration count yet
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_TRUE(filter.setValue("inputIterationCount", 15.7f));       // a number, read as an integer
  EXPECT_FALSE(filter.outputImage().render(out.data(), 8, 8, 16));  // rows too short
  EXPECT_TRUE(filter.outputImage().render(out.data(), 8, 8, 32));
}

TEST(SNOpticalFlowFilterTest, NoMotionGivesStillEverywhere) {
  const Frame scene = makeFrame(kW, kH, texture);
  // Shifted by three pixels, so in the cases without iterations the stillness comes from the
  // flow's zero start, not from matching frames.
  const Frame other = makeFrame(kW, kH, [](int x, int y) { return texture(x + 3, y); });
  const struct {
    const char* name;
    const Frame* previous;
    int iterations;
  } cases[] = {{"identical frames", &scene, 15},
               {"zero iterations", &other, 0},
               {"negative iterations", &other, -3}};
  for (const auto& c : cases) {
    const Flow flow = runFilter(*c.previous, scene, kW, kH, 0.1f, c.iterations);
    for (size_t i = 0; i < flow.red.size(); ++i) {
      // ASSERT stops at the first wrong pixel instead of reporting thousands.
      ASSERT_EQ(flow.red[i], 127) << c.name << " at " << i;
      ASSERT_EQ(flow.green[i], 127) << c.name << " at " << i;
      ASSERT_EQ(flow.blue[i], 255);
      ASSERT_EQ(flow.alpha[i], 255);
    }
  }
}

// Vertical stripes moved one pixel right, horizontal stripes moved one pixel down, on black.
TEST(SNOpticalFlowFilterTest, BlockMotionShowsInTheRightComponent) {
  auto block = [](int dx, int dy, bool vertical) {
    return makeFrame(kW, kH, [=](int x, int y) {
      // The stripes are measured from the block's own corner, so pattern and outline move
      // together.
      const int bx = x - 40 - dx, by = y - 30 - dy;
      if (bx < 0 || bx >= 40 || by < 0 || by >= 36)
        return 0.0;
      return 128 + 70 * std::sin(0.5 * (vertical ? bx : by));
    });
  };
  // The averaged patch lies inside the block in both frames, at least four pixels from its edges.
  // A green mean above 131 means more than half a pixel per frame to the right, since (131 - 127)
  // / 8 = 0.5.
  const Flow right = runFilter(block(0, 0, true), block(1, 0, true), kW, kH, 0.1f, 15);
  EXPECT_GT(mean(right.green, kW, 45, 35, 75, 60), 131.0);
  EXPECT_NEAR(mean(right.red, kW, 45, 35, 75, 60), 127.0, 1.0);

  const Flow down = runFilter(block(0, 0, false), block(0, 1, false), kW, kH, 0.1f, 15);
  // Red counts upward motion as positive, so moving down takes it below 127.
  EXPECT_LT(mean(down.red, kW, 45, 35, 75, 60), 123.0);
  EXPECT_NEAR(mean(down.green, kW, 45, 35, 75, 60), 127.0, 1.0);
}

// The texture reaches every border, so the last column and the first row exercise the step to
// the zeros outside; a small alpha drives the flow past the encoded range.
TEST(SNOpticalFlowFilterTest, AgreesWithDoublePrecisionReference) {
  // The fixed seed repeats the same noise on every run.
  std::mt19937 random(15);
  std::uniform_real_distribution<double> noise(-6, 6);
  const Frame previous = makeFrame(kW, kH, texture);
  // The pattern moves 1.5 pixels right and 0.75 up, as y counts rows from the top.
  const Frame current =
      makeFrame(kW, kH, [&](int x, int y) { return texture(x - 1.5, y + 0.75) + noise(random); });
  const Frame bright = makeFrame(kW, kH, [](int x, int y) { return 40 + 1.5 * x + y; });
  const struct {
    const char* name;
    const Frame* previous;
    const Frame* current;
    float alpha;
    int iterations;
    // Whether the reference must reach 0 or 255 somewhere; this keeps the small-alpha case
    // exercising the clamp and the others free of it.
    bool saturates;
  } cases[] = {
      {"textured motion", &previous, &current, 0.1f, 15, false},
      {"one iteration", &previous, &current, 0.1f, 1, false},
      // The iterations run in passes of a few over the frame: one whole pass, and a pass of a
      // single iteration after one.
      {"four iterations", &previous, &current, 0.1f, 4, false},
      {"five iterations", &previous, &current, 0.1f, 5, false},
      {"small alpha", &previous, &bright, 0.002f, 15, true},
  };
  // Both forms of the passes: the wide one (where the processor has AVX2 and FMA) and the plain.
  for (const bool wide : {true, false})
    for (const auto& c : cases) {
      // Set before runFilter, which creates a new filter for every run.
      PXSetWideVectorsEnabledForTesting(wide);
      const Flow flow = runFilter(*c.previous, *c.current, kW, kH, c.alpha, c.iterations);
      PXSetWideVectorsEnabledForTesting(true);
      const Flow want = referenceFlow(*c.previous, *c.current, kW, kH, c.alpha, c.iterations);
      int off = 0, saturated = 0, moving = 0;
      for (size_t i = 0; i < want.red.size(); ++i) {
        // One step of difference is allowed because single and double precision can fall on either
        // side of a rounding boundary.
        off += std::abs(flow.red[i] - want.red[i]) > 1;
        off += std::abs(flow.green[i] - want.green[i]) > 1;
        saturated +=
            want.red[i] == 0 || want.red[i] == 255 || want.green[i] == 0 || want.green[i] == 255;
        moving += want.red[i] != 127 || want.green[i] != 127;
      }
      EXPECT_EQ(off, 0) << c.name << (wide ? ", wide" : ", plain");
      // At least a quarter of the frame must move, or two still images would count as agreement.
      EXPECT_GT(moving, kW * kH / 4) << c.name;
      EXPECT_EQ(saturated > 0, c.saturates) << c.name;
    }
}

// A width that is no multiple of the wide passes' eight pixels takes their plain tail. A frame
// of fewer rows than a pass's iterations lag behind one another starts its later iterations
// before the first has finished the frame.
TEST(SNOpticalFlowFilterTest, AgreesWithTheReferenceAtOddSizes) {
  // 61 is 7 x 8 + 5 and 13 is 8 + 5, so both leave five pixels for the tail; 24 leaves none but
  // has only two rows. In the one-row frame every neighbour above and below reads 0.
  const struct { int width, height; } sizes[] = {{61, 37}, {61, 5}, {24, 2}, {13, 1}};
  for (const auto [w, h] : sizes) {
    const Frame previous = makeFrame(w, h, texture);
    const Frame current = makeFrame(w, h, [](int x, int y) { return texture(x - 1.25, y + 0.5); });
    // Computed once per size, since the reference does not depend on the wide-vector switch.
    const Flow want = referenceFlow(previous, current, w, h, 0.1, 15);
    for (const bool wide : {true, false}) {
      PXSetWideVectorsEnabledForTesting(wide);
      const Flow flow = runFilter(previous, current, w, h, 0.1f, 15);
      int off = 0;
      for (size_t i = 0; i < want.red.size(); ++i)
        off +=
            std::abs(flow.red[i] - want.red[i]) > 1 || std::abs(flow.green[i] - want.green[i]) > 1;
      EXPECT_EQ(off, 0) << w << " x " << h << (wide ? ", wide" : ", plain");
    }
    PXSetWideVectorsEnabledForTesting(true);
  }
}

}  // namespace
}  // namespace tollan
