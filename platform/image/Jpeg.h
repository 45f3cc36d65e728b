// JPEG encoding and decoding of still images and camera frames with libjpeg-turbo. Stills for
// upload, thumbnails and placeholder images are encoded here; MJPEG cameras are decoded here.
// All functions may run on any thread (each thread keeps its own codec handles).
//
//   JpegData bytes = encodeJpeg(image, jpegQualityFromFactor(0.65));   // quality 65
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/ArgbImage.h"

namespace tollan {

// Encoded bytes, shared read-only; null means "none".
using JpegData = std::shared_ptr<const std::vector<uint8_t>>;

// The platform's compression factor (0.0 to 1.0) as a JPEG quality (0 to 100): 0.65 is 65.
int jpegQualityFromFactor(double factor);

// Encodes ARGB pixels (packed rows) with 4:2:0 chroma. Null for an empty image or a codec failure.
JpegData encodeJpeg(const uint8_t* argb, int width, int height, int quality);
// Encodes a video-range YUYV frame (Y0 Cb Y1 Cr per pixel pair, packed rows) from its own luma and
// chroma, 4:2:0, without an RGB picture; it decodes to the colours of the ITU-R BT.601
// video-range conversion. Null for an odd or non-positive width, a non-positive height or a codec
// failure.
JpegData encodeYuyvFrameJpeg(const uint8_t* yuyv, int width, int height, int quality);
// An image held as a YUYV frame (of even width) is encoded from that frame, any other from its
// ARGB pixels.
JpegData encodeJpeg(const ArgbImage& image, int quality);

// Reads the size of a JPEG stream without decoding it; false if it is not one.
bool jpegSize(const uint8_t* data, size_t size, int* width, int* height);

// Decodes into `argb`, which must hold width x height x 4 bytes of the stream's own size.
bool decodeJpegInto(const uint8_t* data, size_t size, uint8_t* argb, int width, int height);

// Decodes a JPEG stream to ARGB (opaque). Null if the bytes are not a JPEG image.
ImageRef decodeJpeg(const uint8_t* data, size_t size);

// An opaque black image of the size as JPEG. Each size and quality is encoded once per process
// and the same bytes are answered after that. Null when either side is not positive.
JpegData blackJpeg(int width, int height, int quality);

}  // namespace tollan
