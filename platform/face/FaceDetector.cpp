#include "platform/face/FaceDetector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/image/Jpeg.h"

namespace tollan {

namespace {
constexpr double kScanMargin = 1.5;
// Ratio between successive face sizes scanned. Each scale is a full pass of the cascade over the
// picture, so this sets the check's cost: 1.25 takes ten scales from the smallest face asked
// for to the whole picture where 1.1 took twenty-four, at less than half the time.
constexpr double kScaleStep = 1.25;
}  // namespace

struct FaceDetector::Impl {
  cv::CascadeClassifier cascade;
  cv::Size window;
};

FaceDetector::FaceDetector(const std::string& cascadePath) : impl_(std::make_unique<Impl>()) {
  // OpenCV reports an unreadable file on the standard error stream by itself; this way the
  // caller's log line is the only word about it.
  if (!std::ifstream(cascadePath).good()) {
    error_ = "Cannot read the face cascade " + cascadePath;
    impl_.reset();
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
  const ArgbImage& image = *image_;
  const int shorter = std::min(image.width, image.height);
  const double minimumFace = std::max(1.0, double(std::max(relativeSize, 0.0f)) * shorter);
  const int window = std::max(impl_->window.width, impl_->window.height);
  // Scan at the scale where the smallest face asked for is half as large again as the cascade's
  // window. Finer scales would only find smaller faces, which are not asked for; at exactly the
  // window's size a face somewhat smaller than the minimum is still framed by a whole window and
  // would pass for one of the minimum size.
  const double scale = std::min(1.0, kScanMargin * window / minimumFace);
  const int w = std::max(1, int(std::lround(image.width * scale)));
  const int h = std::max(1, int(std::lround(image.height * scale)));
  if (w < impl_->window.width || h < impl_->window.height)
    return false;

  // A still held as the camera's YUYV frame is scanned on its luma, which costs no colour
  // conversion; others on grey by the motion detector's weights, (11 R + 16 G + 5 B) / 32.
  cv::Mat grey;
  if (const uint8_t* yuyv = image.yuyv()) {
    const cv::Mat frame(image.height, image.width, CV_8UC2, const_cast<uint8_t*>(yuyv));
    cv::extractChannel(frame, grey, 0);
  } else {
    grey.create(image.height, image.width, CV_8UC1);
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* src = image.row(y);
      uint8_t* dst = grey.ptr<uint8_t>(y);
      for (int x = 0; x < image.width; ++x, src += 4)
        dst[x] = uint8_t((11 * src[1] + 16 * src[2] + 5 * src[3]) >> 5);
    }
  }
  cv::Mat scanned;
  if (scale < 1.0)
    cv::resize(grey, scanned, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  else
    scanned = grey;
  // No histogram equalisation: the cascade normalises every window by its own contrast, and a
  // global equalisation of a still that is mostly background flattens the face itself.

  const int minimumSide = std::max(window, int(std::ceil(minimumFace * scale - 1e-9)));
  std::vector<cv::Rect> faces;
  try {
    impl_->cascade.detectMultiScale(scanned, faces, kScaleStep, 3, 0,
                                    cv::Size(minimumSide, minimumSide));
  } catch (const cv::Exception&) {
    return false;
  }
  const double needed = minimumFace * scale - 1e-9;
  return std::any_of(faces.begin(), faces.end(),
                     [needed](const cv::Rect& r) { return std::min(r.width, r.height) >= needed; });
}

}  // namespace tollan
