#include "platform/face/FaceDetector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/face/HaarCascade.h"
#include "platform/image/Jpeg.h"

namespace tollan {

namespace {
// Ratio between successive face sizes scanned. Each size is a full pass of the cascade over the
// picture, so this sets the check's cost; drawn faces of every size between the steps are found.
constexpr double kScaleStep = 1.25;
// The smallest window scanned, relative to the smallest face asked for. The cascade frames a
// face in a window from about its own size up to a quarter larger, so a window at exactly the
// minimum would also take faces of 0.8 of it; a tenth above it takes a face of the minimum
// and turns away one of 0.9.
constexpr double kSmallestWindow = 1.1;
// What the cascade's own multi-scale search does with its candidate windows.
constexpr int kMinNeighbours = 3;
constexpr double kGroupEps = 0.2;

// Grey of one ARGB pixel by the motion detector's weights, (11 R + 16 G + 5 B) / 32.
inline int greyOf(const uint8_t* argb) {
  return (11 * argb[1] + 16 * argb[2] + 5 * argb[3]) >> 5;
}

// The still's grey picture, halved (2 x 2 box) in the same pass when `halve` is set: a camera
// still scanned for faces of a tenth of its height needs no more than half its resolution, and
// making the full-size grey first would cost as much as the rest of the check.
void greyPicture(const ArgbImage& image, bool halve, cv::Mat& grey) {
  const int w = halve ? image.width / 2 : image.width;
  const int h = halve ? image.height / 2 : image.height;
  grey.create(h, w, CV_8UC1);
  if (const uint8_t* yuyv = image.yuyv()) {
    // A still held as the camera's YUYV frame is scanned on its luma: no colour conversion.
    const size_t stride = size_t(image.width) * 2;
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = grey.ptr<uint8_t>(y);
      if (!halve) {
        const uint8_t* src = yuyv + size_t(y) * stride;
        for (int x = 0; x < w; ++x)
          dst[x] = src[2 * x];
        continue;
      }
      const uint8_t* a = yuyv + size_t(2 * y) * stride;
      const uint8_t* b = a + stride;
      for (int x = 0; x < w; ++x)
        dst[x] = uint8_t((a[4 * x] + a[4 * x + 2] + b[4 * x] + b[4 * x + 2] + 2) >> 2);
    }
    return;
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* dst = grey.ptr<uint8_t>(y);
    if (!halve) {
      const uint8_t* src = image.row(y);
      for (int x = 0; x < w; ++x)
        dst[x] = uint8_t(greyOf(src + 4 * x));
      continue;
    }
    const uint8_t* a = image.row(2 * y);
    const uint8_t* b = image.row(2 * y + 1);
    for (int x = 0; x < w; ++x)
      dst[x] = uint8_t((greyOf(a + 8 * x) + greyOf(a + 8 * x + 4) + greyOf(b + 8 * x) +
                        greyOf(b + 8 * x + 4) + 2) >>
                       2);
  }
}
}  // namespace

struct FaceDetector::Impl {
  // Our own evaluator where the cascade is of the kind it takes (Debian's frontal-face cascade
  // is), OpenCV's classifier for any other.
  std::unique_ptr<HaarCascade> own;
  cv::CascadeClassifier cascade;
  cv::Size window;
  // Kept from check to check so that a check allocates nothing once the sizes are known.
  cv::Mat grey, base, level;
  std::vector<cv::Rect> found, candidates;
  std::vector<HaarCascade::Window> windows;

  // The candidate windows of one face size, in the level picture's pixels.
  void scan(const cv::Mat& picture) {
    if (!own) {
      cascade.detectMultiScale(picture, found, 1.1, 0, 0, window, window);
      return;
    }
    own->scan(picture.data, picture.cols, picture.rows, picture.step, windows);
    found.clear();
    for (const HaarCascade::Window& w : windows)
      found.emplace_back(w.x, w.y, window.width, window.height);
  }
};

FaceDetector::FaceDetector(const std::string& cascadePath) : impl_(std::make_unique<Impl>()) {
  // OpenCV reports an unreadable file on the standard error stream by itself; this way the
  // caller's log line is the only word about it.
  if (!std::ifstream(cascadePath).good()) {
    error_ = "Cannot read the face cascade " + cascadePath;
    impl_.reset();
    return;
  }
  impl_->own = HaarCascade::load(cascadePath, nullptr);
  if (impl_->own) {
    impl_->window = cv::Size(impl_->own->windowWidth(), impl_->own->windowHeight());
    return;
  }
  try {
    if (!impl_->cascade.load(cascadePath) || impl_->cascade.empty()) {
      error_ = "Cannot read the face cascade " + cascadePath;
      impl_.reset();
      return;
    }
    impl_->window = impl_->cascade.getOriginalWindowSize();
    if (impl_->window.width <= 0 || impl_->window.height <= 0)
      impl_->window = cv::Size(24, 24);
  } catch (const cv::Exception& e) {
    error_ = "Cannot read the face cascade " + cascadePath + ": " + e.what();
    impl_.reset();
  }
}

FaceDetector::~FaceDetector() = default;

bool FaceDetector::isLoaded() const {
  return impl_ != nullptr;
}

void FaceDetector::setImage(ImageRef image) {
  image_ = std::move(image);
}

bool FaceDetector::setImageData(const uint8_t* jpeg, size_t size) {
  image_ = jpeg && size ? decodeJpeg(jpeg, size) : nullptr;
  return image_ != nullptr;
}

bool FaceDetector::hasFaceWithMinimumSize(float relativeSize) {
  if (!impl_ || !image_ || image_->width <= 0 || image_->height <= 0)
    return false;
  Impl& d = *impl_;
  const ArgbImage& image = *image_;
  const int shorter = std::min(image.width, image.height);
  const double minimumFace = std::max(1.0, double(std::max(relativeSize, 0.0f)) * shorter);
  const int window = std::max(d.window.width, d.window.height);

  // The picture is scaled so that the smallest face asked for about fills the cascade's window;
  // finer scales would only find smaller faces, which are not asked for.
  const double scale = std::min(1.0, window / (kSmallestWindow * minimumFace));
  const int w0 = std::max(1, int(std::ceil(image.width * scale - 1e-9)));
  const int h0 = std::max(1, int(std::ceil(image.height * scale - 1e-9)));
  if (w0 < d.window.width || h0 < d.window.height)
    return false;
  const bool halve = w0 * 2 <= image.width && h0 * 2 <= image.height;
  greyPicture(image, halve, d.grey);
  if (d.grey.cols == w0 && d.grey.rows == h0)
    d.base = d.grey;
  else
    cv::resize(d.grey, d.base, cv::Size(w0, h0), 0, 0, cv::INTER_AREA);
  // No histogram equalisation: the cascade normalises every window by its own contrast, and a
  // global equalisation of a still that is mostly background flattens the face itself.

  // One pass of the cascade per face size, each over a picture scaled so that the size fills
  // the window, and the candidates of all sizes grouped together as the cascade's own
  // multi-scale search groups them. Windows are two pixels apart at every size (that search
  // moves them by one once the picture is scaled down by more than two, which quadruples the
  // cost of the larger sizes and finds the same faces).
  d.candidates.clear();
  try {
    for (double factor = 1.0;; factor *= kScaleStep) {
      const int w = int(std::lround(w0 / factor));
      const int h = int(std::lround(h0 / factor));
      if (w < d.window.width || h < d.window.height)
        break;
      if (w == w0 && h == h0)
        d.level = d.base;
      else
        cv::resize(d.base, d.level, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
      d.scan(d.level);
      const double sx = double(image.width) / w, sy = double(image.height) / h;
      for (const cv::Rect& r : d.found)
        d.candidates.emplace_back(cvRound(r.x * sx), cvRound(r.y * sy), cvRound(r.width * sx),
                                  cvRound(r.height * sy));
    }
  } catch (const cv::Exception&) {
    return false;
  }
  cv::groupRectangles(d.candidates, kMinNeighbours, kGroupEps);

  // Every window scanned is at least as large as the smallest face asked for, so every face
  // found counts.
  return !d.candidates.empty();
}

}  // namespace tollan
