#include "platform/image/Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace tollan {

namespace {

// TurboJPEG handles may not be shared between threads; each thread that encodes or decodes keeps
// one of each for its lifetime.
struct Handles {
  tjhandle compressor = nullptr;
  tjhandle decompressor = nullptr;
  ~Handles() {
    if (compressor)
      tjDestroy(compressor);
    if (decompressor)
      tjDestroy(decompressor);
  }
};

Handles& handles() {
  thread_local Handles h;
  return h;
}

tjhandle compressor() {
  Handles& h = handles();
  if (!h.compressor)
    h.compressor = tjInitCompress();
  return h.compressor;
}

tjhandle decompressor() {
  Handles& h = handles();
  if (!h.decompressor)
    h.decompressor = tjInitDecompress();
  return h.decompressor;
}

}  // namespace

int jpegQualityFromFactor(double factor) {
  return int(std::clamp<long>(std::lround(factor * 100.0), 0, 100));
}

JpegData encodeJpeg(const uint8_t* argb, int width, int height, int quality) {
  if (!argb || width <= 0 || height <= 0)
    return nullptr;
  tjhandle tj = compressor();
  if (!tj)
    return nullptr;
  // Encode straight into a buffer of the worst-case size, so the codec never reallocates and the
  // bytes are copied once into the answer.
  thread_local std::vector<uint8_t> scratch;
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (scratch.size() < bound)
    scratch.resize(bound);
  unsigned char* out = scratch.data();
  unsigned long size = bound;
  if (tjCompress2(tj, argb, width, width * 4, height, TJPF_ARGB, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(scratch.begin(), scratch.begin() + size);
}

JpegData encodeJpeg(const ArgbImage& image, int quality) {
  if (image.pixels.size() < size_t(image.width) * size_t(image.height) * 4)
    return nullptr;
  return encodeJpeg(image.pixels.data(), image.width, image.height, quality);
}

bool jpegSize(const uint8_t* data, size_t size, int* width, int* height) {
  tjhandle tj = decompressor();
  if (!tj || !data || size == 0)
    return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) != 0) {
    return false;
  }
  *width = w;
  *height = h;
  return w > 0 && h > 0;
}

bool decodeJpegInto(const uint8_t* data, size_t size, uint8_t* argb, int width, int height) {
  int w = 0, h = 0;
  if (!jpegSize(data, size, &w, &h) || w != width || h != height)
    return false;
  return tjDecompress2(decompressor(), data, static_cast<unsigned long>(size), argb, width,
                       width * 4, height, TJPF_ARGB, 0) == 0;
}

ImageRef decodeJpeg(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  if (!jpegSize(data, size, &w, &h))
    return nullptr;
  auto image = std::make_shared<ArgbImage>(w, h);
  if (!decodeJpegInto(data, size, image->pixels.data(), w, h))
    return nullptr;
  return image;
}

JpegData blackJpeg(int width, int height, int quality) {
  if (width <= 0 || height <= 0)
    return nullptr;
  static std::mutex mutex;
  static std::map<std::tuple<int, int, int>, JpegData> cache;
  const auto key = std::make_tuple(width, height, quality);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end())
      return it->second;
  }
  ArgbImage black(width, height);
  for (size_t i = 0; i < black.pixels.size(); i += 4) {
    black.pixels[i] = 255;  // opaque
    black.pixels[i + 1] = black.pixels[i + 2] = black.pixels[i + 3] = 0;
  }
  JpegData data = encodeJpeg(black, quality);
  if (!data)
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  return cache.emplace(key, data).first->second;
}

}  // namespace tollan
