// A still image as the camera pipeline hands it on: 8-bit ARGB (alpha first, premultiplied,
// device RGB), packed rows of width x 4 bytes. Stills are snapshots, shared read-only once made,
// so an image handed to several receivers is never copied.
//
//   auto image = std::make_shared<ArgbImage>(640, 480);
//   ArgbImage thumb = aspectFillThumbnail(*image, 100);   // the centred 100 x 100 cut
#pragma once

#include <cstdint>
#include <memory>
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

struct ArgbImage {
  using Pixels = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

  ArgbImage() = default;
  // The pixels are not cleared: the maker writes them all.
  ArgbImage(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4) {}

  int width = 0;
  int height = 0;
  Pixels pixels;

  int bytesPerRow() const { return width * 4; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * size_t(bytesPerRow()); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * size_t(bytesPerRow()); }
};

// "No image" is a null reference.
using ImageRef = std::shared_ptr<const ArgbImage>;

// Scales the image so that its short side fills `side` pixels and cuts the long side equally at
// both ends (aspect fill, centred): a 640 x 480 image is drawn 133.33 x 100 at x = -16.67. Each
// output pixel is the area average of the source pixels it covers, so fine texture does not
// alias into the thumbnail. An empty image gives an empty one.
ArgbImage aspectFillThumbnail(const ArgbImage& source, int side);

}  // namespace tollan
