#include "platform/face/HaarCascade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/face/FaceDetector.h"
#include "platform/face/testing/CascadeForms.h"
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

class HaarCascadeTest : public tollan::testing::BothCascadeForms {};

constexpr char kHaar[] = "/usr/share/opencv4/haarcascades/";

// The windows that pass are exactly those that OpenCV's own evaluation of the same cascade
// passes, for Debian's frontal-face cascade and the other cascades of the kind it takes.
TEST_P(HaarCascadeTest, PassesTheWindowsOpenCvPasses) {
  const std::string cascades[] = {
      tollan::kFrontalFaceCascadePath,
      std::string(kHaar) + "haarcascade_frontalface_alt.xml",
      std::string(kHaar) + "haarcascade_frontalface_alt_tree.xml",
      std::string(kHaar) + "haarcascade_eye.xml",
  };
  const std::vector<Picture> all = pictures();
  std::vector<HaarCascade::Window> windows;
  for (const std::string& path : cascades) {
    std::string why;
    auto cascade = HaarCascade::load(path, &why);
    ASSERT_TRUE(cascade) << path << ": " << why;
    cv::CascadeClassifier reference(path);
    ASSERT_FALSE(reference.empty()) << path;
    bool anyPassed = false;
    for (const Picture& p : all) {
      cascade->scan(p.grey.data, p.grey.cols, p.grey.rows, p.grey.step, windows);
      EXPECT_EQ(listed(windows), listed(opencvWindows(reference, p.grey)))
          << path << ", " << p.what;
      anyPassed |= !windows.empty();
    }
    EXPECT_TRUE(anyPassed) << path << ": the pictures reach the last stages";
  }
}

// Its scratch pictures are laid out for the widest picture so far: a narrower one after a wider
// one, and a wider one after that, give the same windows as on a fresh cascade.
TEST_P(HaarCascadeTest, ScansPicturesOfChangingSizes) {
  auto used = HaarCascade::load(tollan::kFrontalFaceCascadePath, nullptr);
  ASSERT_TRUE(used);
  std::vector<HaarCascade::Window> windows, fresh;
  for (const Picture& p : pictures()) {
    used->scan(p.grey.data, p.grey.cols, p.grey.rows, p.grey.step, windows);
    HaarCascade::load(tollan::kFrontalFaceCascadePath, nullptr)
        ->scan(p.grey.data, p.grey.cols, p.grey.rows, p.grey.step, fresh);
    EXPECT_EQ(listed(windows), listed(fresh)) << p.what;
  }
  // A picture that is a window of a larger one, rows a full stride apart.
  const cv::Mat large = drawn(400, 300, 22, 150, 120);
  const cv::Mat part = large(cv::Rect(100, 60, 120, 110));
  used->scan(part.data, part.cols, part.rows, part.step, windows);
  HaarCascade::load(tollan::kFrontalFaceCascadePath, nullptr)
      ->scan(part.clone().data, part.cols, part.rows, size_t(part.cols), fresh);
  EXPECT_FALSE(windows.empty());
  EXPECT_EQ(listed(windows), listed(fresh));
}

// Cascades of other kinds are refused with the reason, so that the face detector hands them to
// OpenCV's classifier instead of judging windows wrongly.
TEST_P(HaarCascadeTest, RefusesCascadesOfOtherKinds) {
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {std::string(kHaar) + "haarcascade_frontalface_alt2.xml", "deeper than stumps"},
      {std::string(kHaar) + "haarcascade_smile.xml", "tilted"},
      {std::string(kHaar) + "haarcascade_licence_plate_rus_16stages.xml", "current form"},
      {"/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml", "not a boosted Haar"},
      {"/nonexistent/cascade.xml", "cannot read"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(HaarCascade::load(c.path, &why)) << c.path;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths,
                         HaarCascadeTest,
                         ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wide" : "Plain"; });
