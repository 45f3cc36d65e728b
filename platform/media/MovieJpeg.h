// JPEG compression of camera frames for the picture track of a Movie. A 'yuvs' (YUYV 4:2:2) frame
// is compressed from its own luma and chroma without a detour through RGB, so the capture thread
// pays little more than the compression itself. The JPEG is 4:2:0, the layout the movie's video
// encoders take, so the export can hand decoded planes straight on.
//
//   MovieImageData jpeg = encodeYuyvJpeg(frame, 640, 480, movieJpegQuality(512));
//
// Any thread; each thread keeps its own compressor.
#pragma once

#include <cstdint>

#include "platform/media/Movie.h"

namespace tollan {

// The platform's codec quality (0 lowest to 1024 lossless; 512 is "normal") as a JPEG quality
// from 1 to 100.
int movieJpegQuality(int codecQuality);

// Compresses a video-range YUYV frame with packed rows (Y0 Cb Y1 Cr per pixel pair). The JPEG
// holds full-range YCbCr, as JFIF readers expect, so the picture decodes to the colours of the
// ITU-R BT.601 conversion. Null for an odd or non-positive width, a non-positive height or a
// codec failure.
MovieImageData encodeYuyvJpeg(const uint8_t* yuyv, int width, int height, int quality);

}  // namespace tollan
