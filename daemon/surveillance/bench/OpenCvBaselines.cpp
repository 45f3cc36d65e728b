#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/video/tracking.hpp>

#include "daemon/surveillance/bench/Baselines.h"
#include "platform/face/FaceDetector.h"

namespace tollan::bench {

struct DisUltrafast::Impl {
  cv::Ptr<cv::DISOpticalFlow> dis;
  cv::Mat flow;
  int w, h;
};

DisUltrafast::DisUltrafast(int w, int h) : impl_(std::make_unique<Impl>()) {
  cv::setNumThreads(1);
  impl_->dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
  impl_->w = w;
  impl_->h = h;
}

DisUltrafast::~DisUltrafast() = default;

void DisUltrafast::calc(const uint8_t* previousGrey, const uint8_t* currentGrey) {
  const cv::Mat a(impl_->h, impl_->w, CV_8UC1, const_cast<uint8_t*>(previousGrey));
  const cv::Mat b(impl_->h, impl_->w, CV_8UC1, const_cast<uint8_t*>(currentGrey));
  impl_->dis->calc(a, b, impl_->flow);
}

struct FullSizeFaceCheck::Impl {
  cv::CascadeClassifier cascade;
};

FullSizeFaceCheck::FullSizeFaceCheck() : impl_(std::make_unique<Impl>()) {
  cv::setNumThreads(1);
  impl_->cascade.load(kFrontalFaceCascadePath);
}

FullSizeFaceCheck::~FullSizeFaceCheck() = default;

bool FullSizeFaceCheck::hasFace(const uint8_t* argb, int width, int height, float relativeSize) {
  const int shorter = std::min(width, height);
  const double minimumFace = std::max(1.0, double(relativeSize) * shorter);
  const cv::Size window = impl_->cascade.getOriginalWindowSize();
  const int side = std::max(window.width, window.height);
  const double scale = std::min(1.0, 1.5 * side / minimumFace);
  const int w = std::max(1, int(std::lround(width * scale)));
  const int h = std::max(1, int(std::lround(height * scale)));
  cv::Mat grey(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = argb + size_t(y) * width * 4;
    uint8_t* dst = grey.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x, src += 4)
      dst[x] = uint8_t((11 * src[1] + 16 * src[2] + 5 * src[3]) >> 5);
  }
  cv::Mat scanned;
  if (scale < 1.0)
    cv::resize(grey, scanned, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  else
    scanned = grey;
  const int minimumSide = std::max(side, int(std::ceil(minimumFace * scale - 1e-9)));
  std::vector<cv::Rect> faces;
  impl_->cascade.detectMultiScale(scanned, faces, 1.1, 3, 0, cv::Size(minimumSide, minimumSide));
  const double needed = minimumFace * scale - 1e-9;
  return std::any_of(faces.begin(), faces.end(),
                     [needed](const cv::Rect& r) { return std::min(r.width, r.height) >= needed; });
}

struct MultiScaleFaceCheck::Impl {
  cv::CascadeClassifier cascade;
};

MultiScaleFaceCheck::MultiScaleFaceCheck() : impl_(std::make_unique<Impl>()) {
  cv::setNumThreads(1);
  impl_->cascade.load(kFrontalFaceCascadePath);
}

MultiScaleFaceCheck::~MultiScaleFaceCheck() = default;

bool MultiScaleFaceCheck::hasFace(const uint8_t* yuyv, int width, int height, float relativeSize) {
  const int shorter = std::min(width, height);
  const double minimumFace = std::max(1.0, double(relativeSize) * shorter);
  const cv::Size window = impl_->cascade.getOriginalWindowSize();
  const int side = std::max(window.width, window.height);
  const double scale = std::min(1.0, 1.5 * side / minimumFace);
  const int w = std::max(1, int(std::lround(width * scale)));
  const int h = std::max(1, int(std::lround(height * scale)));
  const cv::Mat frame(height, width, CV_8UC2, const_cast<uint8_t*>(yuyv));
  cv::Mat grey, scanned;
  cv::extractChannel(frame, grey, 0);
  if (scale < 1.0)
    cv::resize(grey, scanned, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  else
    scanned = grey;
  const int minimumSide = std::max(side, int(std::ceil(minimumFace * scale - 1e-9)));
  std::vector<cv::Rect> faces;
  impl_->cascade.detectMultiScale(scanned, faces, 1.25, 3, 0, cv::Size(minimumSide, minimumSide));
  const double needed = minimumFace * scale - 1e-9;
  return std::any_of(faces.begin(), faces.end(),
                     [needed](const cv::Rect& r) { return std::min(r.width, r.height) >= needed; });
}

}  // namespace tollan::bench
