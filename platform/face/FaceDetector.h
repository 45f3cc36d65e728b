// Face detection for stills: "does this image hold a face of at least this relative size". The
// surveillance controller hands it each still it is about to add to an alert event, because a
// still with a face may be taken sooner than one without. Backed by the frontal-face cascade that
// Debian ships in opencv-data, run by our own evaluator (HaarCascade.h; OpenCV's classifier runs
// cascades of other kinds).
//
//   FaceDetector detector;                        // loads the cascade once
//   detector.setImage(still);                     // an ARGB still, or setImageData(jpeg, size)
//   bool face = detector.hasFaceWithMinimumSize(0.1f);
//
// A face counts when its side is at least `relativeSize` times the image's shorter side. The
// image is scanned only as finely as that smallest face needs, so asking only for large faces is
// cheap (a 640 x 480 still at 0.1 is scanned from a 320 x 240 grey picture made in one pass),
// and a still held as a YUYV frame is scanned on its luma without being converted to ARGB. Faces
// are framed at sizes a step of 1.25 apart from a tenth above the minimum: a face of the minimum
// size is found, one of 0.8 of it is not, and one in between may be.
//
// Synchronous; one detector serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/ArgbImage.h"

namespace tollan {

inline constexpr char kFrontalFaceCascadePath[] =
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

class FaceDetector {
 public:
  explicit FaceDetector(const std::string& cascadePath = kFrontalFaceCascadePath);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // False when the cascade could not be read; such a detector finds no face. `error()` says why.
  bool isLoaded() const;
  const std::string& error() const { return error_; }

  // The image the next question is about; a null image, or one that cannot be decoded, leaves
  // none, about which every answer is no.
  void setImage(ImageRef image);
  // A JPEG still, decoded through platform/image. False when the bytes are not a JPEG image.
  bool setImageData(const uint8_t* jpeg, size_t size);

  bool hasFaceWithMinimumSize(float relativeSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ImageRef image_;
  std::string error_;
};

}  // namespace tollan
