/*
 * Paints filled ellipses back to front on a flat grey canvas, blurs them and copies the result
 * into a packed plane, which can then be interleaved into a YUYV frame.
 */
#include "platform/face/testing/DrawnFace.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tollan::testing {

std::vector<uint8_t> drawnFaceGrey(int width, int height, double faceHeight, int cx, int cy) {
  cv::Mat grey(height, width, CV_8UC1, cv::Scalar(70));
  const cv::Point c(cx < 0 ? width / 2 : cx, cy < 0 ? height / 2 : cy);
  // Face coordinates assume an oval 220 units high; a faceHeight of 22 gives u = 0.1, so half-axes
  // 82 and 110 become 8 and 11 pixels.
  const double u = faceHeight / 220.0;
  auto at = [&](double x, double y) { return cv::Point(int(c.x + x * u), int(c.y + y * u)); };
  auto size = [&](double a, double b) {
    // Small parts would otherwise vanish: at u = 0.1 a brow's half-height of 7 truncates to 0 and
    // is raised to 1.
    return cv::Size(std::max(1, int(a * u)), std::max(1, int(b * u)));
  };
  auto fill = [&](double x, double y, double a, double b, int level) {
    cv::ellipse(grey, at(x, y), size(a, b), 0, 0, 360, cv::Scalar(level), -1);
  };
  fill(0, 0, 82, 110, 190);
  for (int side : {-1, 1}) {
    fill(36 * side, -40, 26, 7, 70);
    fill(36 * side, -20, 22, 12, 110);
    fill(36 * side, -20, 10, 8, 40);
  }
  fill(0, 0, 9, 30, 205);
  fill(0, 28, 16, 7, 130);
  fill(0, 56, 30, 8, 90);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), std::max(0.5, 2.5 * u));
  std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    std::copy_n(grey.ptr<uint8_t>(y), width, plane.data() + static_cast<size_t>(y) * width);
  return plane;
}

std::vector<uint8_t> yuyvFromGrey(const std::vector<uint8_t>& grey) {
  std::vector<uint8_t> frame(grey.size() * 2, 128);
  for (size_t i = 0; i < grey.size(); ++i)
    frame[2 * i] = grey[i];
  return frame;
}

}  // namespace tollan::testing
