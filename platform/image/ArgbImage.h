// A still image as the camera pipeline hands it on: 8-bit ARGB (alpha first, premultiplied,
// device RGB), packed rows of width x 4 bytes. Stills are snapshots, shared read-only once made,
// so an image handed to several receivers is never copied.
//
// A still taken from a YUYV camera frame keeps that frame: the JPEG encoder and the thumbnail
// read its luma and chroma directly, which is what uploads need, and the ARGB pixels are made
// from it only when someone reads them (once, whichever thread asks first).
//
//   auto image = std::make_shared<ArgbImage>(640, 480);
//   ArgbImage thumb = aspectFillThumbnail(*image, 100);   // the centred 100 x 100 cut
//   auto still = std::make_shared<const ArgbImage>(640, 480, std::move(yuyv), &toArgb);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tollan {

// Leaves new bytes uninitialised: every image is written whole right after it is made, and
// zeroing 1.2 MB first would cost as much as a frame conversion.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class ArgbImage {
 public:
  using Pixels = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;
  // Turns a YUYV frame (Y0 Cb Y1 Cr per pixel pair, packed rows of width x 2 bytes) into ARGB
  // pixels of the same size. The camera pipeline owns the conversion; images only call it.
  using YuyvToArgb = void (*)(const uint8_t* yuyv, uint8_t* argb, int width, int height);

  ArgbImage() = default;
  // ARGB pixels, not cleared: the maker writes them all.
  ArgbImage(int w, int h) : width(w), height(h), pixels_(size_t(w) * size_t(h) * 4) {}
  // An image held as a YUYV frame of w x h (`yuyv` holds w x h x 2 bytes); its ARGB pixels are
  // made with `toArgb` when they are first read.
  ArgbImage(int w, int h, Pixels yuyv, YuyvToArgb toArgb);
  ArgbImage(ArgbImage&&) noexcept = default;
  ArgbImage& operator=(ArgbImage&&) noexcept = default;
  ArgbImage(const ArgbImage&) = delete;
  ArgbImage& operator=(const ArgbImage&) = delete;

  int width = 0;
  int height = 0;

  int bytesPerRow() const { return width * 4; }
  // ARGB pixels. Reading them makes them from the YUYV frame the first time; writing them (the
  // non-const forms) turns the image into a plain ARGB image, which is only for its maker.
  const uint8_t* data() const { return argb().data(); }
  uint8_t* data() { return writableArgb().data(); }
  size_t size() const { return size_t(width) * size_t(height) * 4; }
  const uint8_t* row(int y) const { return data() + size_t(y) * size_t(bytesPerRow()); }
  uint8_t* row(int y) { return data() + size_t(y) * size_t(bytesPerRow()); }

  // The YUYV frame the image is held as, or null for an image made as ARGB.
  const uint8_t* yuyv() const { return frame_ ? frame_->yuyv.data() : nullptr; }
  YuyvToArgb yuyvToArgb() const { return frame_ ? frame_->toArgb : nullptr; }

 private:
  struct Frame {
    Pixels yuyv;
    YuyvToArgb toArgb = nullptr;
    std::once_flag converted;
  };
  const Pixels& argb() const;
  Pixels& writableArgb();

  mutable Pixels pixels_;
  std::unique_ptr<Frame> frame_;
};

// "No image" is a null reference.
using ImageRef = std::shared_ptr<const ArgbImage>;

// Scales the image so that its short side fills `side` pixels and cuts the long side equally at
// both ends (aspect fill, centred): a 640 x 480 image is drawn 133.33 x 100 at x = -16.67. Each
// output pixel is the area average of the source pixels it covers, so fine texture does not
// alias into the thumbnail. An image held as YUYV gives a thumbnail held as YUYV, averaged from
// its luma and chroma without an ARGB picture (for an even `side`). An empty image gives an
// empty one.
ArgbImage aspectFillThumbnail(const ArgbImage& source, int side);

}  // namespace tollan
