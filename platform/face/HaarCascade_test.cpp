#include "platform/face/HaarCascade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/face/FaceDetector.h"
#include "platform/face/testing/DrawnFace.h"

namespace {

using tollan::HaarCascade;

// Pictures as the face detector hands them to the cascade: one face size at a time, scaled so
// that the size fills the window.
struct Picture {
  std::string what;
  cv::Mat grey;
};

cv::Mat drawn(int width, int height, double faceHeight, int cx = -1, int cy = -1) {
  const std::vector<uint8_t> grey =
      tollan::testing::drawnFaceGrey(width, height, faceHeight, cx, cy);
  return cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(grey.data())).clone();
}

// A room-like scene: tiles, gradients, hard edges and noise, the kind of picture in which most
// windows fail the first stages and a few get far.
cv::Mat room(int width, int height, unsigned seed) {
  cv::Mat grey(height, width, CV_8UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      grey.at<uint8_t>(y, x) = uint8_t(((x / 23 + y / 17) % 2) * 70 + (x * 3 + y) % 60);
  for (int i = 0; i < 25; ++i) {
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Point b(rng.uniform(0, width), rng.uniform(0, height));
    cv::rectangle(grey, a, b, cv::Scalar(rng.uniform(0, 256)), rng.uniform(-1, 4));
  }
  cv::Mat noise(height, width, CV_8UC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 12);
  cv::add(grey, noise, grey);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0.8);
  return grey;
}

std::vector<Picture> pictures() {
  std::vector<Picture> p;
  // A 640 x 480 still at a minimum of 0.1 is scanned from 291 x 219 down.
  p.push_back({"a face filling the window", drawn(291, 219, 22)});
  p.push_back({"a face a size larger", drawn(233, 175, 22, 60, 70)});
  p.push_back({"a large face", drawn(120, 96, 60)});
  p.push_back({"a face in a corner, odd width", drawn(97, 61, 23, 14, 14)});
  p.push_back({"a room", room(291, 219, 1)});
  p.push_back({"another room, odd sizes", room(187, 141, 2)});
  p.push_back({"a picture just the window's size", room(24, 24, 3)});
  p.push_back({"a picture one window and a bit wide", drawn(41, 25, 22)});
  cv::Mat facesInRoom = room(291, 219, 4);
  drawn(80, 80, 22).copyTo(facesInRoom(cv::Rect(30, 40, 80, 80)));
  drawn(80, 80, 24).copyTo(facesInRoom(cv::Rect(181, 101, 80, 80)));
  p.push_back({"faces in a room", facesInRoom});
  p.push_back({"a plain picture", cv::Mat(219, 291, CV_8UC1, cv::Scalar(90))});
  return p;
}

std::vector<HaarCascade::Window> opencvWindows(cv::CascadeClassifier& cascade, const cv::Mat& g) {
  const cv::Size window = cascade.getOriginalWindowSize();
  std::vector<cv::Rect> found;
  cascade.detectMultiScale(g, found, 1.1, 0, 0, window, window);
  std::vector<HaarCascade::Window> windows;
  for (const cv::Rect& r : found)
    windows.push_back({r.x, r.y});
  std::sort(windows.begin(), windows.end(),
            [](const auto& a, const auto& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return windows;
}

std::string listed(const std::vector<HaarCascade::Window>& windows) {
  std::string s;
  for (const auto& w : windows)
    s += "(" + std::to_string(w.x) + "," + std::to_string(w.y) + ") ";
  return s;
}

class HaarCascadeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !tollan::HaarWideVectorsEnabled())
      GTEST_SKIP() << "no AVX2 here";
    tollan::HaarSetWideVectorsEnabledForTesting(GetParam());
  }
  void TearDown() override { tollan::HaarSetWideVectorsEnabledForTesting(true); }
};

// The windows that pass are those that OpenCV's own evaluation of the same cascade passes.
TEST_P(HaarCascadeTest, PassesTheWindowsOpenCvPasses) {
  std::string why;
  auto cascade = HaarCascade::load(tollan::kFrontalFaceCascadePath, &why);
  ASSERT_TRUE(cascade) << why;
  cv::CascadeClassifier reference(tollan::kFrontalFaceCascadePath);
  ASSERT_FALSE(reference.empty());
  bool anyFace = false;
  std::vector<HaarCascade::Window> windows;
  for (const Picture& p : pictures()) {
    cascade->scan(p.grey.data, p.grey.cols, p.grey.rows, p.grey.step, windows);
    const auto expected = opencvWindows(reference, p.grey);
    EXPECT_EQ(listed(windows), listed(expected)) << p.what;
    anyFace |= !windows.empty();
  }
  EXPECT_TRUE(anyFace) << "the pictures exercise the last stages";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths,
                         HaarCascadeTest,
                         ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wide" : "Plain"; });
