/*
 * Runs dense optical flow and face detection through OpenCV behind small classes that take raw
 * pixel pointers. Two of the face checks make a full-size grey picture and share scanForFace,
 * while the third builds its own pyramid from a half-size one and groups the hits of all levels
 * together. Constructors load what later calls need. Buffers kept in an Impl are overwritten by
 * the next call, so one object must not serve two threads at once.
 */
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
  // Kept between calls, so calc gets the previous result back as its in/out argument.
  cv::Mat flow;
  int w, h;
};

DisUltrafast::DisUltrafast(int w, int h) : impl_(std::make_unique<Impl>()) {
  // This setting is process-wide: it also holds for OpenCV work outside this object.
  cv::setNumThreads(1);
  impl_->dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
  impl_->w = w;
  impl_->h = h;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
DisUltrafast::~DisUltrafast() = default;

void DisUltrafast::calc(const uint8_t* previousGrey, const uint8_t* currentGrey) {
  // The Mat only wraps the caller's pixels, with rows packed at w bytes; the cast is there because
  // this constructor takes no const pointer.
  const cv::Mat a(impl_->h, impl_->w, CV_8UC1, const_cast<uint8_t*>(previousGrey));
  const cv::Mat b(impl_->h, impl_->w, CV_8UC1, const_cast<uint8_t*>(currentGrey));
  impl_->dis->calc(a, b, impl_->flow);
}

namespace {

// Looks for a face of at least `relativeSize` of the picture's shorter side: the grey picture
// shrinks until such a face is 1.5 windows wide, then the cascade scans it in steps of
// `scaleStep`, and only faces of the asked size count.
bool scanForFace(cv::CascadeClassifier& cascade,
                 const cv::Mat& grey,
                 float relativeSize,
                 double scaleStep) {
  const int width = grey.cols, height = grey.rows;
  // The floor of 1 keeps the division below finite when relativeSize is 0.
  const double minimumFace = std::max(1.0, double(relativeSize) * std::min(width, height));
  const cv::Size window = cascade.getOriginalWindowSize();
  const int side = std::max(window.width, window.height);
  // For a 640x480 picture, relativeSize 0.25 and a 24-pixel window, minimumFace is 120, scale is
  // 36 / 120 = 0.3 and the scan runs on 192x144. The cap at 1 means small pictures are never
  // enlarged.
  const double scale = std::min(1.0, 1.5 * side / minimumFace);
  const int w = std::max(1, int(std::lround(width * scale)));
  const int h = std::max(1, int(std::lround(height * scale)));
  cv::Mat scanned;
  if (scale < 1.0)
    cv::resize(grey, scanned, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  else
    scanned = grey;
  // Subtracting 1e-9 stops rounding noise from lifting an exact 36 to 37.
  const int minimumSide = std::max(side, int(std::ceil(minimumFace * scale - 1e-9)));
  std::vector<cv::Rect> faces;
  cascade.detectMultiScale(scanned, faces, scaleStep, 3, 0, cv::Size(minimumSide, minimumSide));
  const double needed = minimumFace * scale - 1e-9;
  return std::any_of(faces.begin(), faces.end(),
                     [needed](const cv::Rect& r) { return std::min(r.width, r.height) >= needed; });
}

}  // namespace

struct FullSizeFaceCheck::Impl {
  cv::CascadeClassifier cascade;
};

FullSizeFaceCheck::FullSizeFaceCheck() : impl_(std::make_unique<Impl>()) {
  cv::setNumThreads(1);
  impl_->cascade.load(kFrontalFaceCascadePath);
}

FullSizeFaceCheck::~FullSizeFaceCheck() = default;

bool FullSizeFaceCheck::hasFace(const uint8_t* argb, int width, int height, float relativeSize) {
  cv::Mat grey(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = argb + size_t(y) * width * 4;
    uint8_t* dst = grey.ptr<uint8_t>(y);
    // The weights add up to 32, so the shift by 5 maps white to 255 exactly; byte 0 is skipped.
    for (int x = 0; x < width; ++x, src += 4)
      dst[x] = uint8_t((11 * src[1] + 16 * src[2] + 5 * src[3]) >> 5);
  }
  return scanForFace(impl_->cascade, grey, relativeSize, 1.1);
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
  const cv::Mat frame(height, width, CV_8UC2, const_cast<uint8_t*>(yuyv));
  cv::Mat grey;
  // In YUYV every even byte is luma, so channel 0 of the two-byte pixels is already the full-size
  // grey picture.
  cv::extractChannel(frame, grey, 0);
  return scanForFace(impl_->cascade, grey, relativeSize, 1.25);
}

struct OpenCvLevelsFaceCheck::Impl {
  cv::CascadeClassifier cascade;
  cv::Mat grey, base, level;
  std::vector<cv::Rect> found, candidates;
};

OpenCvLevelsFaceCheck::OpenCvLevelsFaceCheck() : impl_(std::make_unique<Impl>()) {
  cv::setNumThreads(1);
  impl_->cascade.load(kFrontalFaceCascadePath);
}

OpenCvLevelsFaceCheck::~OpenCvLevelsFaceCheck() = default;

bool OpenCvLevelsFaceCheck::hasFace(const uint8_t* yuyv,
                                    int width,
                                    int height,
                                    float relativeSize) {
  Impl& d = *impl_;
  const cv::Size window = d.cascade.getOriginalWindowSize();
  const double minimumFace = std::max(1.0, double(relativeSize) * std::min(width, height));
  // Shrinks so that a face 1.1 times the minimum just fills the window: 24 / 132 in the 640x480
  // case, which makes the base 117x88.
  const double scale = std::min(1.0, std::max(window.width, window.height) / (1.1 * minimumFace));
  const int w0 = std::max(1, int(std::ceil(width * scale - 1e-9)));
  const int h0 = std::max(1, int(std::ceil(height * scale - 1e-9)));
  // Each grey pixel is the rounded mean of a 2x2 luma block; an odd last row or column is dropped.
  d.grey.create(height / 2, width / 2, CV_8UC1);
  const size_t stride = size_t(width) * 2;
  for (int y = 0; y < d.grey.rows; ++y) {
    const uint8_t* a = yuyv + size_t(2 * y) * stride;
    const uint8_t* b = a + stride;
    uint8_t* dst = d.grey.ptr<uint8_t>(y);
    for (int x = 0; x < d.grey.cols; ++x)
      dst[x] = uint8_t((a[4 * x] + a[4 * x + 2] + b[4 * x] + b[4 * x + 2] + 2) >> 2);
  }
  cv::resize(d.grey, d.base, cv::Size(w0, h0), 0, 0, cv::INTER_AREA);
  d.candidates.clear();
  // Each level is resized from the base, not from the level before, so blur does not build up. A
  // 117x88 base gives six levels down to 38x29; the next, 31x23, is lower than a 24-pixel window
  // and ends the loop.
  for (double factor = 1.0;; factor *= 1.25) {
    const int w = int(std::lround(w0 / factor));
    const int h = int(std::lround(h0 / factor));
    if (w < window.width || h < window.height)
      break;
    // The assignment shares the base's pixels. The next level has another size, so resize
    // allocates anew and leaves the base intact.
    if (w == w0 && h == h0)
      d.level = d.base;
    else
      cv::resize(d.base, d.level, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    // Equal minimum and maximum sizes limit the scan to one window size, and 0 neighbours returns
    // raw, ungrouped hits.
    d.cascade.detectMultiScale(d.level, d.found, 1.1, 0, 0, window, window);
    // Hits go back to full-frame pixels so that those from different levels can overlap.
    const double sx = double(width) / w, sy = double(height) / h;
    for (const cv::Rect& r : d.found)
      d.candidates.emplace_back(cvRound(r.x * sx), cvRound(r.y * sy), cvRound(r.width * sx),
                                cvRound(r.height * sy));
  }
  // Drops clusters of three or fewer similar rectangles, so a face needs at least four hits, which
  // may come from several levels.
  cv::groupRectangles(d.candidates, 3, 0.2);
  return !d.candidates.empty();
}

}  // namespace tollan::bench
